// JSON lines: framing with a length cap, decoding with clear errors, and compact encoding.
#include "host/json_lines.hpp"

#include "host/text.hpp"

namespace host::json_lines {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::string trimmed(const char* data, std::size_t n) {
  std::size_t b = 0, e = n;
  while (b < e && is_space(data[b])) ++b;
  while (e > b && is_space(data[e - 1])) --e;
  return std::string(data + b, e - b);
}

// Deepest nesting of arrays and objects outside strings; stops counting past `limit`.
std::size_t nesting_depth(const std::string& text, std::size_t limit) {
  std::size_t depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '[' || c == '{') {
      if (++depth > deepest && (deepest = depth) > limit) return deepest;
    } else if ((c == ']' || c == '}') && depth > 0) --depth;
  }
  return deepest;
}

}  // namespace

Frame decode(std::string text, std::size_t max_depth) {
  Frame f;
  f.text = std::move(text);
  if (!is_valid_utf8(f.text)) {
    f.status = Status::NotUtf8;
    f.error = "the line is not valid UTF-8";
  } else if (nesting_depth(f.text, max_depth) > max_depth) {
    f.status = Status::TooDeep;
    f.error = "the line nests arrays and objects deeper than " + std::to_string(max_depth) + " levels";
  } else {
    try {
      f.value = Json::parse(f.text);
    } catch (const Json::parse_error& e) {
      f.status = Status::NotJson;
      f.error = "the line is not JSON (at byte " + std::to_string(e.byte) + ")";
    } catch (const Json::exception&) {
      // A number too large for a double ("1e999") is refused after it was read, not as a syntax error.
      f.status = Status::NotJson;
      f.error = "the line is not JSON (a number is out of range)";
    }
  }
  return f;
}

void Reader::feed(std::string_view bytes) {
  // Consumed lines go first, so the buffer holds what is still to be read.
  if (start_ > 0) {
    buffer_.erase(0, start_);
    scanned_ -= start_;
    start_ = 0;
  }
  if (discarding_ && buffer_.empty()) {
    // Inside a line already reported as too long: nothing of it is kept.
    auto nl = bytes.find('\n');
    if (nl == std::string_view::npos) return;
    bytes.remove_prefix(nl + 1);
    discarding_ = false;
  }
  buffer_.append(bytes);
}

std::optional<Line> Reader::next_line() {
  for (;;) {
    auto nl = buffer_.find('\n', scanned_);
    if (nl != std::string::npos) {
      std::size_t begin = start_, length = nl - start_;
      start_ = scanned_ = nl + 1;
      if (discarding_) {
        discarding_ = false;
        continue;
      }
      if (length > max_line_) return Line{true, buffer_.substr(begin, std::min(length, kTooLongHead))};
      std::string line = trimmed(buffer_.data() + begin, length);
      if (line.empty()) continue;
      return Line{false, std::move(line)};
    }
    buffer_.erase(0, start_);
    start_ = 0;
    scanned_ = buffer_.size();
    if (discarding_) {
      buffer_.clear();
      scanned_ = 0;
    } else if (buffer_.size() > max_line_) {
      discarding_ = true;  // until its line feed; reported once, now
      std::string head = buffer_.substr(0, kTooLongHead);
      buffer_.clear();
      scanned_ = 0;
      return Line{true, std::move(head)};
    }
    if (!ended_ || buffer_.empty()) return std::nullopt;
    std::string line = trimmed(buffer_.data(), buffer_.size());
    buffer_.clear();
    scanned_ = 0;
    if (line.empty()) return std::nullopt;
    return Line{false, std::move(line)};
  }
}

std::optional<Frame> Reader::next() {
  auto line = next_line();
  if (!line) return std::nullopt;
  if (line->too_long) {
    Frame f;
    f.status = Status::TooLong;
    f.error = "the line is longer than " + std::to_string(max_line_) + " bytes";
    return f;
  }
  return decode(std::move(line->text));
}

std::string encode(const Json& value) {
  std::string line = value.dump(-1, ' ', false, Json::error_handler_t::replace);
  line.push_back('\n');
  return line;
}

std::string encode(const OrderedJson& value) {
  std::string line = value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
  line.push_back('\n');
  return line;
}

}  // namespace host::json_lines
