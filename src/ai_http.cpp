// One HTTP exchange of the AI connection through libcurl.
#include "ai_http.hpp"

#include <curl/curl.h>

#include "host/https_client.hpp"

namespace vorn {

namespace {

// State that libcurl hands to both callbacks through their user pointer. It lives on the stack of
// http_exchange, which is enough because the callbacks run only inside curl_easy_perform. The
// callbacks set too_large when they stop a transfer themselves.
struct Transfer {
  CURL* curl = nullptr;
  const HttpExchange* exchange = nullptr;
  HttpOutcome outcome;
  bool too_large = false;
};

// The end of the final head (a blank line after a status of 200 or more): the declared length is
// tested here, before any of the body is read.
std::size_t header_cb(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  // libcurl passes one header line per call, so a line of only CR LF or LF ends a head. The test
  // for n == 0 comes first so that data[0] is not read from an empty buffer.
  if (n <= 2 && (n == 0 || data[0] == '\r' || data[0] == '\n')) {
    long status = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200) {
      t->outcome.head_arrived = true;
      t->outcome.status = status;
      // libcurl gives -1 when no length was declared; such an answer passes here and is capped by
      // write_cb instead.
      curl_off_t length = -1;
      curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
      if (length > 0 && static_cast<std::size_t>(length) > t->exchange->max_body) {
        t->too_large = true;
        // A count other than the one given makes libcurl abort the transfer with an error.
        return 0;
      }
    }
  }
  return n;
}

std::size_t write_cb(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  // Tested before appending, so the gathered body never passes the cap: with 1048570 bytes held
  // and a cap of 1048576, a chunk of 6 fits, while a chunk of 7 ends the transfer and none of it
  // is kept.
  if (t->outcome.body.size() + n > t->exchange->max_body) {
    t->too_large = true;
    return 0;
  }
  t->outcome.body.append(data, n);
  return n;
}

}  // namespace

bool is_safe_header_value(const std::string& value) {
  // Read as unsigned, so bytes from 0x80 up are not taken for negative values and pass. A tab is
  // refused, an empty value accepted.
  for (unsigned char c : value)
    if (c < 0x20 || c == 0x7F) return false;
  return true;
}

HttpOutcome http_exchange(const HttpExchange& exchange) {
  host::curl_init_once();
  Transfer t;
  t.exchange = &exchange;
  CURL* curl = curl_easy_init();
  if (!curl) {
    t.outcome.failure = HttpOutcome::Failure::Unavailable;
    return t.outcome;
  }
  t.curl = curl;
  curl_slist* headers = nullptr;
  for (const auto& h : exchange.headers) headers = curl_slist_append(headers, h.c_str());
  headers = curl_slist_append(headers, "Expect:");  // no 100-continue round trip
  // A name without a value removes the header that libcurl would add itself, here the form content
  // type of a POST.
  if (!exchange.body) headers = curl_slist_append(headers, "Content-Type:");

  curl_easy_setopt(curl, CURLOPT_URL, exchange.url.c_str());
  // The flag and the URL's scheme must agree: an http address with https set fails instead of
  // going out unencrypted.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, exchange.https ? "https" : "http");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(exchange.timeout.count()));
  if (exchange.https) {
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!exchange.ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, exchange.ca_file.c_str());
    // Proxies: libcurl reads https_proxy, all_proxy and no_proxy from the environment.
  } else {
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  }
  if (exchange.method == "POST") {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    const std::string& body = exchange.body ? *exchange.body : std::string();
    // The size is set before the copy is made, because COPYPOSTFIELDS otherwise measures the body
    // up to its first zero byte. A copy is needed since `body` is gone before the transfer runs.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(curl, CURLOPT_COPYPOSTFIELDS, body.c_str());
  } else {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, header_cb);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write_cb);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);

  CURLcode code = curl_easy_perform(curl);
  // libcurl keeps only a pointer to this list, so it may be freed only once the transfer is over.
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);

  // Tested before the result code, because a transfer stopped by a callback also reports an error
  // and would otherwise count as ReadFailed.
  if (t.too_large) {
    t.outcome.failure = HttpOutcome::Failure::TooLarge;
  } else if (code != CURLE_OK) {
    t.outcome.failure = t.outcome.head_arrived ? HttpOutcome::Failure::ReadFailed : HttpOutcome::Failure::Unavailable;
  }
  return t.outcome;
}

}  // namespace vorn
