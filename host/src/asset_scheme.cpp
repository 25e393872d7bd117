// The "asset" URI scheme: local files permitted by the asset scope, whole or by one range, streamed.
#include "host/asset_scheme.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <string>
#include <utility>

#include "host/runtime.hpp"

namespace host {


// ---------------------------------------------------------------- scope


// ---------------------------------------------------------------- content types

namespace {
// Serves local files to the page, as a whole or as one byte range. handle_asset_request checks the
// method, decodes the path, tests it against the scope, opens the file, tests the opened file's
// path again and accepts only regular files. It then picks a content type from the table here,
// works out the range and builds the headers. The body is not loaded: a FileBodyStream takes over
// the open handle and reads it piece by piece. make_asset_scheme_handler wraps all this in a task
// for run_blocking, since file calls may block.
struct TypeEntry {
  std::string_view ext;
  std::string_view type;
};
// Extensions stand in lower case without the dot, because asset_content_type folds the requested
// extension before comparing; an upper-case entry would never match. The scan takes the first
// match.
constexpr TypeEntry kAssetTypes[] = {
    // audio
    {"aac", "audio/aac"}, {"aif", "audio/aiff"}, {"aiff", "audio/aiff"}, {"flac", "audio/flac"},
    {"m4a", "audio/mp4"}, {"mid", "audio/midi"}, {"midi", "audio/midi"}, {"mp3", "audio/mpeg"},
    {"oga", "audio/ogg"}, {"ogg", "audio/ogg"}, {"opus", "audio/ogg"}, {"wav", "audio/wav"},
    {"weba", "audio/webm"}, {"wma", "audio/x-ms-wma"},
    // images
    {"apng", "image/apng"}, {"avif", "image/avif"}, {"bmp", "image/bmp"}, {"gif", "image/gif"},
    {"heic", "image/heic"}, {"heif", "image/heif"}, {"ico", "image/vnd.microsoft.icon"},
    {"jfif", "image/jpeg"}, {"jpeg", "image/jpeg"}, {"jpg", "image/jpeg"}, {"jxl", "image/jxl"},
    {"png", "image/png"}, {"svg", "image/svg+xml"}, {"tif", "image/tiff"}, {"tiff", "image/tiff"},
    {"webp", "image/webp"},
    // video
    {"3gp", "video/3gpp"}, {"avi", "video/x-msvideo"}, {"flv", "video/x-flv"}, {"m2ts", "video/mp2t"},
    {"m4v", "video/x-m4v"}, {"mkv", "video/x-matroska"}, {"mov", "video/quicktime"}, {"mp4", "video/mp4"},
    {"mpeg", "video/mpeg"}, {"mpg", "video/mpeg"}, {"mts", "video/mp2t"}, {"ogv", "video/ogg"},
    {"ts", "video/mp2t"}, {"webm", "video/webm"}, {"wmv", "video/x-ms-wmv"},
    // text and documents
    {"css", "text/css"}, {"csv", "text/csv"}, {"htm", "text/html"}, {"html", "text/html"},
    {"js", "text/javascript"}, {"json", "application/json"}, {"log", "text/plain"},
    {"md", "text/markdown"}, {"mjs", "text/javascript"}, {"pdf", "application/pdf"},
    {"srt", "application/x-subrip"}, {"txt", "text/plain"}, {"vtt", "text/vtt"}, {"xml", "application/xml"},
    {"yaml", "application/yaml"}, {"yml", "application/yaml"},
    // fonts and binaries
    {"gz", "application/gzip"}, {"otf", "font/otf"}, {"tar", "application/x-tar"}, {"ttf", "font/ttf"},
    {"wasm", "application/wasm"}, {"woff", "font/woff"}, {"woff2", "font/woff2"}, {"zip", "application/zip"},
    {"7z", "application/x-7z-compressed"},
};
}  // namespace

// Only the text after the last dot of the last path segment counts, so "/v1.2/a.tar.GZ" looks up
// "gz" and gives application/gzip. Unknown extensions get the generic binary type.
std::string_view asset_content_type(std::string_view path) {
  auto slash = path.find_last_of('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.find_last_of('.');
  // A leading dot marks a hidden file rather than an extension, so ".png" alone gets the generic
  // type.
  if (dot == std::string_view::npos || dot == 0) return "application/octet-stream";
  std::string ext(name.substr(dot + 1));
  for (auto& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (const auto& e : kAssetTypes)
    if (e.ext == ext) return e.type;
  return "application/octet-stream";
}

// ---------------------------------------------------------------- ranges

static std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The digits must fill the whole text. Empty text, a sign, stray characters or a value beyond 64
// bits give nullopt, so an overflowing number is never wrapped into a small offset.
static std::optional<std::uint64_t> parse_digits(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  return v;
}

// There are three outcomes: the whole file when the header is absent or not understood, one
// inclusive range, or unsatisfiable. With size 1000, "bytes=200-299" gives 200 to 299, while
// "bytes=900-" and "bytes=-100" both give 900 to 999.
AssetRange parse_asset_range(const std::string* value, std::uint64_t size) {
  AssetRange whole;
  if (!value) return whole;
  std::string_view v = trim_ows(*value);
  constexpr std::string_view kUnit = "bytes=";
  if (v.size() < kUnit.size()) return whole;
  // The unit is compared without regard to ASCII case, so "Bytes=0-9" works too.
  for (std::size_t i = 0; i < kUnit.size(); ++i) {
    char c = v[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kUnit[i]) return whole;
  }
  std::string_view spec = trim_ows(v.substr(kUnit.size()));
  // A list of several ranges would need a multipart answer, so it is answered with the whole file
  // instead.
  if (spec.empty() || spec.find(',') != std::string_view::npos) return whole;
  auto dash = spec.find('-');
  if (dash == std::string_view::npos) return whole;
  std::string_view a = trim_ows(spec.substr(0, dash)), b = trim_ows(spec.substr(dash + 1));
  AssetRange r;
  r.kind = AssetRange::kRange;
  if (a.empty()) {
    auto n = parse_digits(b);
    if (!n) return whole;
    // A suffix of zero bytes selects nothing, and an empty file has no last byte. Leaving here
    // also keeps size - 1 below from wrapping around.
    if (*n == 0 || size == 0) return {AssetRange::kUnsatisfiable};
    // A suffix longer than the file means all of it: "bytes=-500" on 100 bytes gives 0 to 99,
    // where a plain subtraction would wrap.
    r.first = *n >= size ? 0 : size - *n;
    r.last = size - 1;
    return r;
  }
  auto first = parse_digits(a);
  if (!first) return whole;
  std::optional<std::uint64_t> last;
  if (!b.empty()) {
    last = parse_digits(b);
    if (!last) return whole;
    if (*last < *first) return whole;  // an invalid range-spec is ignored, not refused
  }
  // This also catches size 0, since any first is then at or past the end, so size - 1 below cannot
  // wrap.
  if (*first >= size) return {AssetRange::kUnsatisfiable};
  r.first = *first;
  // An end past the file is cut to the last byte: "bytes=90-500" on 100 bytes gives 90 to 99.
  r.last = last ? std::min(*last, size - 1) : size - 1;
  return r;
}

// ---------------------------------------------------------------- the handler

long long FileBodyStream::read(std::uint8_t* buffer, std::size_t capacity) {
  if (remaining_ == 0 || capacity == 0) return 0;
  // Capping by remaining_ keeps the stream inside its range even when the file goes on after it or
  // has grown since it was measured.
  std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(capacity, remaining_));
  for (;;) {
    // pread takes the position as an argument, so progress lives in offset_ alone and the
    // descriptor's own position is neither used nor moved.
    ssize_t n = ::pread(file_.get(), buffer, want, static_cast<off_t>(offset_));
    // A signal that interrupts the read before any data arrives is no error, so the same read is
    // tried again. Other failures return -1 and leave offset_ and remaining_ unchanged.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    offset_ += static_cast<std::uint64_t>(n);
    remaining_ -= static_cast<std::uint64_t>(n);
    if (n == 0) remaining_ = 0;  // the file became shorter: end early
    return n;
  }
}

namespace {

constexpr std::string_view kText = "text/plain; charset=utf-8";

// The length is passed in, not taken from the response, because a HEAD answer announces the file's
// size without a body and a range answer announces only its part.
void common_headers(SchemeResponse& r, std::string_view type, std::uint64_t length) {
  r.headers.emplace_back("Accept-Ranges", "bytes");
  // The page has another origin than the asset scheme, so without this header its scripts could
  // not read fetched files. Error answers from text_answer carry it as well.
  r.headers.emplace_back("Access-Control-Allow-Origin", "*");
  r.headers.emplace_back("Cache-Control", "no-store");
  r.headers.emplace_back("Content-Type", std::string(type));
  r.headers.emplace_back("Content-Length", std::to_string(length));
}

// Files are data: never let the browser sniff them into something else, nor run a document from them.
void safety_headers(SchemeResponse& r) {
  r.headers.emplace_back("X-Content-Type-Options", "nosniff");
  // A sandbox without allowances disables scripts and gives an opened document an opaque origin;
  // default-src 'none' stops it from loading further resources.
  r.headers.emplace_back("Content-Security-Policy", "sandbox; default-src 'none'");
}

SchemeResponse text_answer(int status, std::string_view text) {
  SchemeResponse r;
  r.status = status;
  common_headers(r, kText, text.size());
  safety_headers(r);
  r.body.assign(text.begin(), text.end());
  return r;
}

// "." and ".." removed and repeated separators joined, without asking the file system.
std::string lexically_normal_absolute(const std::string& path) {
  // A relative path is placed under the working directory first. For example "/a/./b//../c"
  // becomes "/a/c", and links are not followed.
  std::string base;
  if (path.empty() || path[0] != '/') {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd)) base = cwd;
    base += '/';
  }
  std::string full = base + path;
  // The parts are views into full, which must stay alive and unchanged until out is built.
  std::vector<std::string_view> parts;
  std::string_view rest = full;
  while (!rest.empty()) {
    auto slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." at the root has nothing to remove and is dropped, so the result never climbs above
      // "/".
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  for (auto p : parts) {
    out += '/';
    out += p;
  }
  return out.empty() ? "/" : out;
}

}  // namespace

// The order of the checks matters: the scope is asked before the file system is touched, so a path
// outside it gets the same 403 whether or not the file exists.
SchemeResponse handle_asset_request(const SchemeRequest& request, const PathPolicy& scope) {
  bool head = request.method == "HEAD";
  if (!head && request.method != "GET") {
    SchemeResponse r = text_answer(405, "method not allowed");
    r.headers.emplace_back("Allow", "GET, HEAD");
    return r;
  }
  std::string raw = request.path();
  // Only one literal slash goes, and before decoding, so an encoded one survives:
  // "/%2Fhome%2Fa.png" names "/home/a.png", whereas "/home/a.png" is taken as relative to the
  // working directory.
  if (!raw.empty() && raw[0] == '/') raw.erase(0, 1);
  std::string path = percent_decode(raw);
  // System calls stop at a NUL, so a decoded one would let the scope judge a longer name than the
  // one opened.
  if (path.empty() || !is_valid_utf8(path) || path.find('\0') != std::string::npos)
    return text_answer(400, "invalid asset path");

  // The scope is checked on the path as written (folded lexically) and on the file actually opened,
  // so neither ".." nor a link leads out of it.
  if (!scope.matches(lexically_normal_absolute(path))) return text_answer(403, "asset path is outside the asset scope");

  OpenResult opened = open_for_reading(path);
  if (!opened.handle.valid()) {
    switch (opened.error) {
      case ENOENT:
      case ENOTDIR:
        return text_answer(404, "asset file not found");
      case EACCES:
      case EPERM:
        return text_answer(403, "asset file access denied");
      default:
        return text_answer(500, "asset file open failed");
    }
  }
  // The handle tested here is the one the body is later read from. A file whose path cannot be
  // resolved is refused as if it were outside.
  if (auto real = resolved_path(opened.handle.get(), path); !real || !scope.matches(*real))
    return text_answer(403, "asset path is outside the asset scope");

  struct stat st {};
  // The handle is examined rather than the name, so type and size belong to the opened file.
  // Directories, pipes and devices end here.
  if (::fstat(opened.handle.get(), &st) != 0 || !S_ISREG(st.st_mode)) return text_answer(400, "asset path is not a file");
  // Regular files never block; reads go back to the ordinary mode.
  int flags = ::fcntl(opened.handle.get(), F_GETFL);
  if (flags >= 0) ::fcntl(opened.handle.get(), F_SETFL, flags & ~O_NONBLOCK);

  auto size = static_cast<std::uint64_t>(st.st_size);
  std::string_view type = asset_content_type(path);

  SchemeResponse r;
  // HEAD is answered before the Range header is read, so it reports the full size with status 200.
  if (head) {
    r.status = 200;
    common_headers(r, type, size);
    safety_headers(r);
    return r;
  }
  AssetRange range = parse_asset_range(request.header("Range"), size);
  if (range.kind == AssetRange::kUnsatisfiable) {
    r.status = 416;
    common_headers(r, type, 0);
    r.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
    safety_headers(r);
    return r;
  }
  std::uint64_t first = 0, length = size;
  if (range.kind == AssetRange::kRange) {
    first = range.first;
    // Both ends are inclusive, hence the + 1: 0 to 499 is 500 bytes.
    length = range.last - range.first + 1;
    r.status = 206;
    common_headers(r, type, length);
    r.headers.emplace_back("Content-Range", "bytes " + std::to_string(range.first) + "-" +
                                                std::to_string(range.last) + "/" + std::to_string(size));
  } else {
    r.status = 200;
    common_headers(r, type, length);
  }
  safety_headers(r);
  // The stream takes ownership of the handle, which keeps the file open after this function
  // returns. An empty file needs no stream.
  if (length > 0) r.stream = std::make_shared<FileBodyStream>(std::move(opened.handle), first, length);
  return r;
}

// Each request's task gets its own copy of the scope, because the handler can be called again
// while earlier tasks still run. The runtime is held as a plain pointer and must outlive the
// handler.
SchemeHandler make_asset_scheme_handler(PathPolicy scope, Runtime* runtime) {
  return [scope = std::move(scope), runtime](SchemeRequest request, SchemeResponder responder) {
    run_blocking(runtime, [scope, request = std::move(request), responder = std::move(responder)]() mutable {
      responder(handle_asset_request(request, scope));
    });
  };
}

}  // namespace host
