/*
 * Checks a service address and runs one blocking libcurl exchange with it. http_call validates the
 * URL, sets up a fresh handle and shares a Transfer on its stack with the callbacks, which libcurl
 * runs inside curl_easy_perform. The callbacks gather headers, pass body bytes to the sink or the
 * response, feed uploads and watch for a cancel. When one has to stop the transfer it returns a
 * value libcurl takes as a failure, and http_call afterwards works out the reason. An HTTP error
 * status is no failure here: it comes back as a normal response.
 */
#include "organize/archive_http.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <memory>

#include "host/https_client.hpp"
#include "host/text.hpp"

namespace organize::archive {

namespace {

// State of one exchange. The request and the upload file are borrowed from http_call and must stay
// alive until the transfer ends.
struct Transfer {
  const HttpRequest* request = nullptr;
  HttpResponse response;
  CURL* curl = nullptr;
  bool too_large = false;
  bool sink_stopped = false;
  bool started = false;
  std::FILE* upload = nullptr;
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  // The data has no closing zero, so its length must bound the copy.
  std::string line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (line.rfind("HTTP/", 0) == 0) {
    t->response.headers.clear();  // a new answer (after a 100 Continue)
  } else if (auto colon = line.find(':'); colon != std::string::npos) {
    std::string value = line.substr(colon + 1);
    // Stores exactly one space after the colon, which header() counts on: "Content-Length:   42"
    // becomes "content-length: 42". A blank value gives npos here and is erased whole.
    value.erase(0, value.find_first_not_of(" \t"));
    t->response.headers.push_back(host::ascii_lower(line.substr(0, colon)) + ": " + value);
  }
  return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  long status = 0;
  // Asked from the handle because response.status is filled in only after the transfer. It keeps
  // the body of an error answer out of the sink, and so out of a file being saved.
  curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 200 && status < 300 && t->request->sink) {
    if (!t->started) {
      t->started = true;
      if (t->request->on_start) t->request->on_start(status);
    }
    if (!t->request->sink(data, n)) {
      t->sink_stopped = true;
      // Taking fewer bytes than offered makes libcurl end the transfer with a write error; the
      // flag tells this case from the size cap.
      return 0;
    }
    return n;
  }
  // Tested before appending, so the body never grows past max_body: a chunk that reaches the cap
  // exactly is kept, one byte more stops the transfer.
  if (t->response.body.size() + n > t->request->max_body) {
    t->too_large = true;
    return 0;
  }
  t->response.body.append(data, n);
  return n;
}

std::size_t on_read(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = std::fread(buffer, 1, size * count, t->upload);
  // fread gives 0 both at the end and on an error; without this test a failed read would look like
  // the end of the file.
  if (n == 0 && std::ferror(t->upload)) return CURL_READFUNC_ABORT;
  return n;
}

// libcurl calls this about once a second even when no data moves, so a cancel is noticed on a
// stalled connection too; a nonzero result aborts.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->request->cancel && t->request->cancel->cancelled() ? 1 : 0;
}

bool has_control_or_space(const std::string& s) {
  return std::any_of(s.begin(), s.end(), [](unsigned char c) { return c <= 0x20 || c == 0x7F; });
}

}  // namespace

bool is_loopback_host(const std::string& host) {
  if (host == "localhost" || host == "::1") return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  return false;
}

std::optional<ServiceAddress> parse_service_address(const std::string& text) {
  std::string t = text;
  while (!t.empty() && t.back() == '/') t.pop_back();
  if (t.size() > 2048 || has_control_or_space(t)) return std::nullopt;
  ServiceAddress a;
  std::string rest;
  if (t.rfind("https://", 0) == 0) {
    a.scheme = "https";
    rest = t.substr(8);
  } else if (t.rfind("http://", 0) == 0) {
    a.scheme = "http";
    rest = t.substr(7);
  } else {
    return std::nullopt;
  }
  // For "host:8443/base" the authority is "host:8443" and the remainder "/base"; with no separator
  // the authority is everything.
  std::string authority = rest.substr(0, rest.find_first_of("/?#"));
  std::string after = rest.substr(authority.size());
  if (!after.empty() && after[0] != '/') return std::nullopt;  // no query or fragment in a base address
  // Text before an "@" is user info and the real host follows it, so such an address could seem to
  // name another host.
  if (authority.empty() || authority.find('@') != std::string::npos) return std::nullopt;
  // An IPv6 host holds colons itself, so the port is looked for only after the bracket:
  // "[::1]:8080" gives host "::1" and port "8080".
  if (authority[0] == '[') {
    auto close = authority.find(']');
    if (close == std::string::npos) return std::nullopt;
    a.host = host::ascii_lower(authority.substr(1, close - 1));
    in6_addr v6{};
    if (::inet_pton(AF_INET6, a.host.c_str(), &v6) != 1) return std::nullopt;
    std::string tail = authority.substr(close + 1);
    if (!tail.empty()) {
      if (tail[0] != ':') return std::nullopt;
      a.port = tail.substr(1);
    }
  } else {
    // The first colon splits host and port. A bare "::1" therefore has an empty host, and
    // "host:80:90" has the port "80:90"; both are refused.
    auto colon = authority.find(':');
    a.host = host::ascii_lower(authority.substr(0, colon));
    if (colon != std::string::npos) a.port = authority.substr(colon + 1);
    if (a.host.empty()) return std::nullopt;
    for (unsigned char c : a.host)
      if (!(std::isalnum(c) || c == '-' || c == '.')) return std::nullopt;
  }
  // The length and digit tests come first so that stoi sees at most five digits and cannot throw.
  // "0" and "70000" are refused; an empty port is allowed.
  if (!a.port.empty() &&
      (a.port.size() > 5 || !std::all_of(a.port.begin(), a.port.end(), [](unsigned char c) { return std::isdigit(c); }) ||
       std::stoi(a.port) == 0 || std::stoi(a.port) > 65535))
    return std::nullopt;
  if (a.scheme == "http" && !is_loopback_host(a.host)) return std::nullopt;
  a.base = t;
  return a;
}

// Returns the first match, and an empty string both for a missing header and for an empty value.
// The argument must already be lower case.
std::string HttpResponse::header(const std::string& lower_name) const {
  for (const auto& h : headers)
    if (h.size() > lower_name.size() + 1 && h.compare(0, lower_name.size(), lower_name) == 0 && h[lower_name.size()] == ':')
      return h.substr(lower_name.size() + 2);
  return {};
}

// Works byte by byte, so "é" in UTF-8 becomes "%C3%A9", and "/" becomes "%2F", which keeps an
// encoded id within one path segment.
std::string percent_encode(const std::string& text) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}

HttpResponse http_call(const HttpRequest& request) {
  auto address = parse_service_address(request.url);
  if (!address) throw NetworkError{"The Quillan address is not allowed: use an https:// address."};
  // A line break inside a value would start a further header line in the request.
  for (const auto& h : request.headers)
    if (h.find_first_of("\r\n") != std::string::npos) throw NetworkError{"A request header holds a line break; nothing was sent."};
  host::curl_init_once();
  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) throw NetworkError{"Quillan could not be reached: the network library did not start."};
  Transfer t;
  t.request = &request;
  t.curl = curl.get();
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> upload(nullptr, std::fclose);
  curl_slist* headers = nullptr;
  for (const auto& h : request.headers) headers = curl_slist_append(headers, h.c_str());
  // A header name without a value removes the one libcurl would add itself, so a large POST does
  // not wait for a 100 Continue.
  headers = curl_slist_append(headers, "Expect:");
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> header_list(headers, curl_slist_free_all);

  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  bool https = address->scheme == "https";
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, https ? "https" : "http");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps libcurl from using signals for its timeouts, which is needed when transfers run on
  // several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(request.connect_timeout.count()));
  // Together with the next limit: less than one byte a second for stall_timeout seconds ends the
  // exchange.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.stall_timeout.count()));
  if (request.time_limit.count() > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT, static_cast<long>(request.time_limit.count()));
  curl_easy_setopt(c, CURLOPT_USERAGENT, "VornSuite");
  if (https) {
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  } else {
    // Bypasses every proxy, including one set in the environment, so loopback traffic stays on
    // this computer.
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  }
  if (request.method == "POST" && request.file_body) {
    upload.reset(std::fopen(request.file_body->c_str(), "rb"));
    if (!upload) throw NetworkError{"The file " + *request.file_body + " could not be read."};
    t.upload = upload.get();
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_READFUNCTION, on_read);
    curl_easy_setopt(c, CURLOPT_READDATA, &t);
    // The length is announced before the file is read, so file_size has to match the file.
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.file_size));
  } else if (request.method == "POST") {
    const std::string body = request.json_body.value_or("{}");
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // The size must be set before the body, since libcurl copies that many bytes at once. The
    // copying option is needed because body ends with this branch, before the transfer runs.
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(c, CURLOPT_COPYPOSTFIELDS, body.c_str());
  } else if (request.method == "DELETE") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, "DELETE");
  } else {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, header_list.get());
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  // Progress calls are off by default; without this on_progress would not run and a cancel would
  // go unnoticed.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);

  CURLcode code = curl_easy_perform(c);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &t.response.status);
  // The specific causes are tested before the curl code, because a stop by a callback also sets a
  // generic error there. Cancel comes first, so it wins even over a transfer that has just
  // finished.
  if (request.cancel && request.cancel->cancelled()) throw NetworkError{"Stopped.", true};
  if (t.too_large) throw NetworkError{"Quillan's answer was larger than expected."};
  if (t.sink_stopped) throw NetworkError{"The download could not be saved."};
  if (code != CURLE_OK) throw NetworkError{std::string("Quillan could not be reached: ") + curl_easy_strerror(code) + "."};
  return t.response;
}

}  // namespace organize::archive
