// The "media" URI scheme: one local file per request, by byte range; up to 16 MiB read at once, more streamed.
#include "media_scheme.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "host/asset_scheme.hpp"
#include "host/runtime.hpp"
#include "host/text.hpp"

namespace vorn {

namespace {

constexpr std::size_t kStagingBytes = 256 * 1024;

// A shell driven by the end-to-end harness can be asked for one line per answer: "first last size", in
// bytes, then "stream" or "memory" and the Range header's value ("-" without one), so a test can see
// that a seek was answered by range and that each answer ran to the end of what was asked.
void note_answer(std::uint64_t first, std::uint64_t last, std::uint64_t size, bool stream,
                 std::optional<std::string_view> asked) {
  static const std::string log = [] {
    const char* driven = std::getenv("VORN_WEBDRIVER");
    const char* path = std::getenv("VORN_TEST_MEDIA_LOG");
    return driven && std::string(driven) == "1" && path ? std::string(path) : std::string();
  }();
  if (log.empty()) return;
  static std::mutex mu;
  std::lock_guard lock(mu);
  if (std::FILE* f = std::fopen(log.c_str(), "a")) {
    const std::string range = asked ? std::string(*asked) : std::string("-");
    std::fprintf(f, "%llu %llu %llu %s %s\n", static_cast<unsigned long long>(first), static_cast<unsigned long long>(last),
                 static_cast<unsigned long long>(size), stream ? "stream" : "memory", range.c_str());
    std::fclose(f);
  }
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

host::SchemeResponse text_failure(int status, std::string_view text) {
  return media_response(status, MEDIA_TEXT_CONTENT_TYPE, std::nullopt, 0, text.size(),
                        std::vector<std::uint8_t>(text.begin(), text.end()));
}

bool printable_header_value(std::string_view v) {
  for (unsigned char c : v)
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return false;
  return true;
}

}  // namespace

std::optional<ByteRange> parse_byte_range(std::optional<std::string_view> value, std::uint64_t file_size) {
  if (file_size == 0) return std::nullopt;
  if (!value) return ByteRange{0, file_size - 1};
  constexpr std::string_view kUnit = "bytes=";
  if (value->substr(0, kUnit.size()) != kUnit) return std::nullopt;
  std::string_view spec = trim_blanks(value->substr(kUnit.size()));
  if (spec.empty() || spec.find(',') != std::string_view::npos) return std::nullopt;
  auto dash = spec.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  std::string_view a = trim_blanks(spec.substr(0, dash)), b = trim_blanks(spec.substr(dash + 1));
  std::uint64_t first, last;
  if (a.empty()) {
    auto n = host::parse_decimal(b);
    if (!n || *n == 0) return std::nullopt;
    first = *n > file_size ? 0 : file_size - *n;
    last = file_size - 1;
  } else {
    auto f = host::parse_decimal(a);
    if (!f || *f >= file_size) return std::nullopt;
    first = *f;
    if (b.empty()) {
      last = file_size - 1;
    } else {
      auto l = host::parse_decimal(b);
      if (!l) return std::nullopt;
      last = std::min(*l, file_size - 1);
    }
    if (last < first) return std::nullopt;
  }
  return ByteRange{first, last};
}

std::string_view media_content_type(std::string_view path) {
  auto slash = path.find_last_of('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.find_last_of('.');
  if (dot == std::string_view::npos || dot == 0) return MEDIA_DEFAULT_CONTENT_TYPE;
  std::string ext(name.substr(dot + 1));
  if (ext.empty()) return MEDIA_DEFAULT_CONTENT_TYPE;
  for (auto& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (const auto& entry : MEDIA_CONTENT_TYPES)
    if (entry.extension == ext) return entry.content_type;
  return MEDIA_DEFAULT_CONTENT_TYPE;
}

host::SchemeResponse media_response(int status, std::string_view content_type,
                                    std::optional<std::string> content_range, std::uint64_t file_size,
                                    std::uint64_t content_length, std::vector<std::uint8_t> body) {
  host::SchemeResponse r;
  r.status = status;
  r.headers.reserve(6);
  r.headers.emplace_back("Accept-Ranges", "bytes");
  r.headers.emplace_back("Access-Control-Allow-Origin", "*");
  r.headers.emplace_back("Cache-Control", "no-store");
  r.headers.emplace_back("Content-Type", std::string(content_type));
  r.headers.emplace_back("Content-Length", std::to_string(content_length));
  if (content_range)
    r.headers.emplace_back("Content-Range", std::move(*content_range));
  else if (status == 416)
    r.headers.emplace_back("Content-Range", "bytes */" + std::to_string(file_size));
  r.body = std::move(body);
  return r;
}

host::SchemeResponse media_server_error(std::string_view message) { return text_failure(500, message); }

host::SchemeResponse handle_media_request(host::SchemeRequest request) {
  // The request is ours: it and the file are released when this returns, on every path.
  const host::SchemeRequest req = std::move(request);
  bool head = req.method == "HEAD";
  if (!head && req.method != "GET") return text_failure(405, "method not allowed");

  std::string raw = req.path();
  if (raw.empty() || raw[0] != '/')
    raw.clear();
  else
    raw.erase(0, 1);
  std::string path = host::percent_decode(raw);
  if (path.empty() || !host::is_valid_utf8(path)) return text_failure(400, "invalid media path");
  // A file whose name is not UTF-8 is asked for by its token; one of what no name can be is refused.
  auto bytes = host::path_from_token(path);
  if (!bytes) return text_failure(400, "invalid media path");
  path = std::move(*bytes);

  host::OpenResult opened = host::open_for_reading(path);  // a NUL fails here as EINVAL, unseen by the system
  if (!opened.handle.valid()) {
    switch (opened.error) {
      case ENOENT:
      case ENOTDIR:
        return text_failure(404, "media file not found");
      case EACCES:
      case EPERM:
        return text_failure(403, "media file access denied");
      default:
        return text_failure(500, "media file open failed");
    }
  }
  const int fd = opened.handle.get();
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return text_failure(400, "media path is not a file");
  if (int flags = ::fcntl(fd, F_GETFL); flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);  // plain reads
  const auto size = static_cast<std::uint64_t>(st.st_size);
  const std::string_view type = media_content_type(path);

  if (head) return media_response(200, type, std::nullopt, size, size, {});

  std::optional<std::string_view> range_value;
  if (const std::string* h = req.header("Range"); h && printable_header_value(*h)) range_value = *h;
  std::optional<ByteRange> range = parse_byte_range(range_value, size);
  if (!range) return media_response(416, type, std::nullopt, size, 0, {});

  // A range larger than one answer is streamed from disk, whole: the web view reads the size of the file
  // from the answer, so an answer cut short ends playback where it ends. A request without a range gets
  // the whole file this way (200), as the web view's first request for a large video; a seek asks for
  // the rest of the file from some offset (206).
  const std::uint64_t want = range->last - range->first + 1;
  if (want > MEDIA_CHUNK_LIMIT) {
    const bool whole = !range_value;
    std::optional<std::string> content_range;
    if (!whole)
      content_range = "bytes " + std::to_string(range->first) + "-" + std::to_string(range->last) + "/" + std::to_string(size);
    host::SchemeResponse streamed = media_response(whole ? 200 : 206, type, std::move(content_range), size, want, {});
    streamed.stream = std::make_shared<host::FileBodyStream>(std::move(opened.handle), range->first, want);
    note_answer(range->first, range->last, size, true, range_value);
    return streamed;
  }

  // One buffer, reserved once at the range's size, filled and handed over as the body. It is filled
  // through a small per-thread staging area so that its 16 MiB are written once, not zeroed first.
  std::vector<std::uint8_t> buffer;
  buffer.reserve(static_cast<std::size_t>(want));
  thread_local std::unique_ptr<std::uint8_t[]> staging(new std::uint8_t[kStagingBytes]);
  while (buffer.size() < want) {
    std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(kStagingBytes, want - buffer.size()));
    ssize_t n = ::pread(fd, staging.get(), piece, static_cast<off_t>(range->first + buffer.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return media_server_error("media file read failed");
    if (n == 0) break;  // the file ended early (it became shorter)
    buffer.insert(buffer.end(), staging.get(), staging.get() + n);
  }
  const std::size_t got = buffer.size();
  if (got == 0) return media_server_error("media file returned no data");
  std::string content_range = "bytes " + std::to_string(range->first) + "-" + std::to_string(range->first + got - 1) +
                              "/" + std::to_string(size);
  note_answer(range->first, range->first + got - 1, size, false, range_value);
  return media_response(206, type, std::move(content_range), size, got, std::move(buffer));
}

void media_scheme_handler(host::Runtime* runtime, host::SchemeRequest request, host::SchemeResponder responder) {
  host::run_blocking(runtime,
      [request = std::move(request), responder = std::move(responder)]() mutable {
        responder(handle_media_request(std::move(request)));
      });
}

}  // namespace vorn
