// One HTTPS GET with certificate and host-name checks (the updater). Blocks: run it on a pool thread.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "host/result.hpp"

namespace host {

struct HttpsOptions {
  std::string ca_file;           // extra trusted authorities (tests); empty: the system's
  long connect_timeout_seconds = 30;
  long stall_timeout_seconds = 60;  // a body that receives nothing for this long fails
  std::string user_agent;
  std::string accept;
  // Extra request headers, "Name: value" each; a header holding a line break is refused.
  std::vector<std::string> headers;
  bool decompress = false;
  long total_timeout = 0;  // seconds, 0 = none
  std::size_t max_bytes = 0;
  // Called once the status is known and the body starts (2xx only): the content length or -1.
  std::function<void(long long)> on_start;
  // Called per received chunk of a 2xx body; return false to abort.
  std::function<bool(const char*, std::size_t)> on_data;
  // When set, each redirect target is checked before it is requested; false refuses the redirect and
  // the request fails without contacting that address.
  std::function<bool(const std::string& url)> allow_redirect;
};

struct HttpsReply {
  long status = 0;
  std::string error_body;  // the start of a non-2xx body
};

// Initialises libcurl once for the process (before the first transfer). Any thread.
void curl_init_once();

// Fails with a text that names the URL ("Network error while fetching <url>: ...", "The answer of
// <url> is larger than allowed"); any HTTP status is a reply.
Result<HttpsReply> https_get(const std::string& url, const HttpsOptions& options);

}  // namespace host
