// The "asset" URI scheme: serves local files that the asset scope permits, whole or by one byte range,
// streamed from disk; plus the small file helpers that the app's file schemes share.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/file_handle.hpp"
#include "host/path_policy.hpp"
#include "host/scheme.hpp"
#include "host/text.hpp"

namespace host {

// The scheme's name.
inline constexpr const char* kAssetScheme = "asset";

class Runtime;

// ---- shared helpers of the file schemes (pure unless said otherwise; any thread) ----

// Reads [offset, offset + length) of an open file, piece by piece; ends early if the file shrinks.
class FileBodyStream final : public BodyStream {
 public:
  FileBodyStream(FileHandle file, std::uint64_t offset, std::uint64_t length)
      : file_(std::move(file)), offset_(offset), remaining_(length) {}
  long long read(std::uint8_t* buffer, std::size_t capacity) override;

 private:
  FileHandle file_;
  std::uint64_t offset_;
  std::uint64_t remaining_;
};


// ---- the asset scheme ----


// The content type for a path's extension (ASCII case-insensitive); "application/octet-stream" when
// the extension is unknown or missing.
std::string_view asset_content_type(std::string_view path);

// What a Range header asks of a file of `size` bytes: ignored (absent, malformed or several ranges:
// the whole file is sent), unsatisfiable (416), or one range [first, last].
struct AssetRange {
  enum Kind { kWhole, kUnsatisfiable, kRange } kind = kWhole;
  std::uint64_t first = 0;
  std::uint64_t last = 0;
};
AssetRange parse_asset_range(const std::string* value, std::uint64_t size);

// Answers one request of the asset scheme (blocking file work; call it off the event thread).
// GET answers 200 with the whole file or 206 with one range, the body streamed from disk
// (SchemeResponse::stream); HEAD answers the headers alone. Failures: 405 (method), 400 (bad path or not a
// file), 403 (outside the scope, or the system refuses access), 404 (no such file), 416 (range), 500.
SchemeResponse handle_asset_request(const SchemeRequest& request, const PathPolicy& scope);

// The scheme's handler: runs each request on `runtime`'s blocking pool (without one, on a thread of its
// own) and answers from there.
SchemeHandler make_asset_scheme_handler(PathPolicy scope, Runtime* runtime = nullptr);

}  // namespace host
