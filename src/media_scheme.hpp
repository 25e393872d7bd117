// The "media" URI scheme: serves the bytes of one local file per request, answering the byte-range
// requests of the page's audio and video elements; an answer of up to 16 MiB is read into memory, a larger
// one is streamed from disk. Read-only.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/runtime.hpp"
#include "host/scheme.hpp"

namespace vorn {

// The most bytes one answer holds in memory (16 MiB); a larger range is streamed from disk.
inline constexpr std::uint64_t MEDIA_CHUNK_LIMIT = 16777216;

struct MediaContentType {
  std::string_view extension;  // lower case, without the dot
  std::string_view content_type;
};

// The content type by file extension; every extension not listed is "application/octet-stream".
inline constexpr std::array<MediaContentType, 14> MEDIA_CONTENT_TYPES{{
    {"mp4", "video/mp4"},
    {"mov", "video/quicktime"},
    {"mkv", "video/x-matroska"},
    {"avi", "video/x-msvideo"},
    {"mpg", "video/mpeg"},
    {"mpeg", "video/mpeg"},
    {"m4v", "video/x-m4v"},
    {"ts", "video/mp2t"},
    {"mts", "video/mp2t"},
    {"m2ts", "video/mp2t"},
    {"ogv", "video/ogg"},
    {"flv", "video/x-flv"},
    {"wmv", "video/x-ms-wmv"},
    {"webm", "video/webm"},
}};

inline constexpr std::string_view MEDIA_DEFAULT_CONTENT_TYPE = "application/octet-stream";
inline constexpr std::string_view MEDIA_TEXT_CONTENT_TYPE = "text/plain; charset=utf-8";

// The part of a file to send: offsets of the first and the last byte, both inclusive.
struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  bool operator==(const ByteRange&) const = default;
};

// The range a Range header value asks for, clamped to the file; nullopt is a refusal (answered 416).
// `value` is nullopt when the request has no (usable) Range header: the whole file. The range is not cut
// to MEDIA_CHUNK_LIMIT: the web view takes the end of a range answer for the end of the file (it reads
// the file's size as the range's start plus the answer's length) and never asks for the rest, so a range
// cut short ended playback there. Pure; any thread.
std::optional<ByteRange> parse_byte_range(std::optional<std::string_view> value, std::uint64_t file_size);

// The content type for the extension of a path's last component. Pure; any thread.
std::string_view media_content_type(std::string_view path);

// Builds an answer with the scheme's headers, in this order: Accept-Ranges, Access-Control-Allow-Origin,
// Cache-Control, Content-Type, Content-Length, then Content-Range (the given value; for a 416 without
// one, "bytes */<file_size>"). Pure; any thread.
host::SchemeResponse media_response(int status, std::string_view content_type,
                                    std::optional<std::string> content_range, std::uint64_t file_size,
                                    std::uint64_t content_length, std::vector<std::uint8_t> body);

// A 500 answer whose plain-text body is `message`. Pure; any thread.
host::SchemeResponse media_server_error(std::string_view message);

// Answers one request of the scheme (blocking file work; call it off the event thread): a range, or
// without one the whole file; either is streamed from disk when it is larger than MEDIA_CHUNK_LIMIT.
// Never fails: every failure is an answer with its status (405, 400, 403, 404, 416, 500).
host::SchemeResponse handle_media_request(host::SchemeRequest request);

// The scheme's handler as the window host calls it: hands the request to `runtime`'s blocking pool (the
// app's; without one, a thread of its own) and returns at once; the responder is called exactly once,
// from the thread that ran the request.
void media_scheme_handler(host::Runtime* runtime, host::SchemeRequest request, host::SchemeResponder responder);

}  // namespace vorn
