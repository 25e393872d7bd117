// HTTPS requests through libcurl: certificate and host-name checks, https only (redirects too),
// time limits, a size cap and streamed bodies.
#include "host/https_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>

namespace host {

// Fetches a URL over https and hands a successful body to the caller piece by piece instead of
// storing it. https_get runs one perform call, or one per hop when the caller supplies a redirect
// check, and libcurl calls write_cb from inside perform as bytes arrive. The two share a Transfer,
// which carries the byte count, the flags and the reply back to https_get. Global libcurl setup
// has to come before the first handle, so https_get begins with it, and call_once lets concurrent
// first calls wait for one setup.
void curl_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

namespace {


// State of one hop. The handle is set only while perform runs, and options is borrowed from the
// caller.
struct Transfer {
  CURL* curl = nullptr;
  const HttpsOptions* options = nullptr;
  std::size_t received = 0;
  bool started = false;
  bool too_large = false;
  HttpsReply reply;
};

// Returning anything other than n makes libcurl end the transfer with CURLE_WRITE_ERROR; too_large
// records when the size cap was the cause.
std::size_t write_cb(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  long status = 0;
  curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status >= 300) {
    // The size is tested before the append, so the text can pass 512: with 511 bytes held, a
    // 600-byte piece adds 512 and leaves 1023.
    if (t->reply.error_body.size() < 512) t->reply.error_body.append(data, std::min<std::size_t>(n, 512));
    return n;
  }
  if (!t->started) {
    t->started = true;
    curl_off_t length = -1;
    curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    // An unknown length is -1, which the cast would turn into a huge number, hence the test for a
    // positive value first.
    if (t->options->max_bytes && length > 0 && static_cast<std::size_t>(length) > t->options->max_bytes) {
      t->too_large = true;
      return 0;
    }
    if (t->options->on_start) t->options->on_start(length);
  }
  // The announced length may be missing, so delivered bytes are counted as well; the piece that
  // crosses the cap never reaches on_data.
  t->received += n;
  if (t->options->max_bytes && t->received > t->options->max_bytes) {
    t->too_large = true;
    return 0;
  }
  if (t->options->on_data && !t->options->on_data(data, n)) return 0;
  return n;
}


}  // namespace

namespace {

constexpr long kMaxRedirects = 5;

// One request; libcurl follows redirects itself unless `follow` is false.
CURLcode perform(const std::string& url, const HttpsOptions& options, bool follow, Transfer& t, char* errbuf, std::string* redirect) {
  CURL* curl = curl_easy_init();
  if (!curl) return CURLE_FAILED_INIT;
  t.curl = curl;
  t.options = &options;
  curl_slist* headers = nullptr;
  if (!options.accept.empty()) headers = curl_slist_append(headers, ("Accept: " + options.accept).c_str());
  for (const auto& h : options.headers) headers = curl_slist_append(headers, h.c_str());

  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, follow ? 1L : 0L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options.ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, options.ca_file.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, options.connect_timeout_seconds);
  if (options.total_timeout > 0) curl_easy_setopt(curl, CURLOPT_TIMEOUT, options.total_timeout);
  // Under 1 byte per second for the stall time aborts the transfer, so a slow but moving download
  // can go on when no total limit is set.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, options.stall_timeout_seconds);
  if (!options.user_agent.empty()) curl_easy_setopt(curl, CURLOPT_USERAGENT, options.user_agent.c_str());
  if (options.decompress) curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
  if (headers) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write_cb);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  // Proxies: libcurl reads https_proxy, all_proxy and no_proxy from the environment by default.

  CURLcode code = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &t.reply.status);
  if (redirect) {
    char* next = nullptr;
    // The address belongs to the handle, so it is copied before the cleanup below.
    if (code == CURLE_OK && t.reply.status >= 300 && t.reply.status < 400 && curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &next) == CURLE_OK && next)
      *redirect = next;
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  t.curl = nullptr;
  return code;
}

}  // namespace

Result<HttpsReply> https_get(const std::string& url, const HttpsOptions& options) {
  curl_init_once();
  // Each entry is sent as a header line, so a line break inside one would split it in two.
  for (const auto& h : options.headers)
    if (h.find_first_of("\r\n") != std::string::npos) return make_error("A request header for " + url + " holds a line break; nothing was sent");
  char errbuf[CURL_ERROR_SIZE] = {0};
  Transfer t;
  std::string current = url;
  CURLcode code = CURLE_OK;
  // With a redirect check, each hop is requested by hand after its target passed the check.
  for (long hop = 0;; ++hop) {
    // A fresh state keeps a redirect's status and body text out of the next hop's reply.
    t = Transfer();
    errbuf[0] = 0;
    std::string next;
    bool manual = static_cast<bool>(options.allow_redirect);
    code = perform(current, options, !manual, t, errbuf, manual ? &next : nullptr);
    if (code == CURLE_FAILED_INIT) return make_error("Network error: could not start a request to " + url);
    if (next.empty()) break;
    // Hops count from 0, so five redirects are followed and a sixth, seen at hop 5, is refused.
    if (hop >= kMaxRedirects) return make_error("Network error while fetching " + url + ": too many redirects");
    if (next.rfind("https://", 0) != 0 || !options.allow_redirect(next))
      return make_error("The answer of " + url + " redirects to an address that is not allowed");
    current = next;
  }
  // With no body bytes write_cb has not announced the start, so it is done here.
  if (code == CURLE_OK && t.reply.status >= 200 && t.reply.status < 300 && !t.started && options.on_start) {
    t.started = true;
    options.on_start(0);  // an empty body
  }

  // Tested before the general failure, which would report the cap as a stopped download.
  if (t.too_large) return make_error("The answer of " + url + " is larger than allowed");
  if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && t.reply.status >= 300)) {
    std::string detail = errbuf[0] ? errbuf : curl_easy_strerror(code);
    if (code == CURLE_WRITE_ERROR) detail = "the download was stopped";
    return make_error("Network error while fetching " + url + ": " + detail);
  }
  return t.reply;
}

}  // namespace host
