// JSON lines, as the shell and its sidecar programs speak them to each other: one compact JSON value per
// line, ended by a line feed. The reader cuts a byte stream into lines (white space around a line,
// a carriage return before its line feed included, is dropped; empty lines are skipped), holds a line
// that has not ended yet until more bytes come, caps the length of a line, and decodes each line with
// a clear error for text that is not UTF-8, not JSON or nested too deeply. Both sides use it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace host::json_lines {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Nesting of arrays and objects a line may have; deeper lines are refused before they are parsed.
inline constexpr std::size_t kMaxDepth = 256;
// Values a line may hold (counted before parsing as its commas and opening brackets outside strings,
// plus one). A decoded value costs up to about 80 bytes however short its text ("{}," is three), so
// this bounds a line's decoded size near 160 MB; real lines, a few tens of thousands of records of
// paths and numbers, hold well under a million.
inline constexpr std::size_t kMaxValues = 2'000'000;

enum class Status {
  Value,    // a JSON value
  TooLong,  // the line was longer than the limit; it was dropped up to its line feed
  NotUtf8,  // the line is not well-formed UTF-8
  NotJson,  // the line is not one JSON value
  TooDeep,  // the line nests arrays and objects deeper than kMaxDepth
  TooMany,  // the line holds more values than kMaxValues
};

// One line of the stream.
struct Frame {
  Status status = Status::Value;
  std::string text;  // the line, trimmed (empty for TooLong)
  Json value;        // Status::Value only
  std::string error; // a sentence saying what is wrong with the line; empty for Status::Value
};

// Decodes the text of one line (without its line feed).
Frame decode(std::string text, std::size_t max_depth = kMaxDepth, std::size_t max_values = kMaxValues);

// The text of a member of the top-level object of a line that was not decoded (one refused for its
// size), read without building the value; none when the line is not an object with such a text
// before its first fault.
std::optional<std::string> top_level_text(std::string_view line, std::string_view key);

// A framed line before decoding: its trimmed text, or a line that was too long.
struct Line {
  bool too_long = false;
  std::string text;
};

// Cuts a byte stream into lines. Plain value: one thread at a time. The buffer holds at most one
// unfinished line of up to `max_line` bytes; a longer one is dropped as it streams in and reported
// once, and reading goes on after its line feed.
class Reader {
 public:
  explicit Reader(std::size_t max_line) : max_line_(max_line) {}

  // Adds bytes read from the stream.
  void feed(std::string_view bytes);
  // The stream has ended: an unfinished last line counts as a line.
  void finish() { ended_ = true; }
  bool ended() const { return ended_; }

  // The next complete line, or nullopt when more bytes are needed (or, once ended, nothing is left).
  std::optional<Line> next_line();
  // The next complete line, decoded.
  std::optional<Frame> next();

  std::size_t max_line() const { return max_line_; }

 private:
  std::size_t max_line_;
  std::string buffer_;
  std::size_t start_ = 0;    // where the next line begins in buffer_
  std::size_t scanned_ = 0;  // buffer_ holds no line feed before this
  bool discarding_ = false;  // inside a line already reported as too long
  bool ended_ = false;
};

// One line for the stream: compact JSON (members in the value's order), text that is not valid UTF-8
// written with U+FFFD, and the line feed.
std::string encode(const Json& value);
std::string encode(const OrderedJson& value);

}  // namespace host::json_lines
