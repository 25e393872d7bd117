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

// The shape of a line, read outside strings: its deepest nesting of arrays and objects and its number
// of values (commas and opening brackets, plus one: exact for well-formed JSON but for one extra per
// empty array or object). Stops counting once either passes its limit.
struct Shape {
  std::size_t deepest = 0, values = 1;
};
Shape shape_of(const std::string& text, std::size_t max_depth, std::size_t max_values) {
  Shape s;
  std::size_t depth = 0;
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
      if (++depth > s.deepest && (s.deepest = depth) > max_depth) return s;
      if (++s.values > max_values) return s;
    } else if (c == ',') {
      if (++s.values > max_values) return s;
    } else if ((c == ']' || c == '}') && depth > 0) --depth;
  }
  return s;
}

// Reads a line's events, keeping the text of one member of its top-level object; stops once found.
struct TopLevelText : nlohmann::json_sax<Json> {
  std::string_view wanted;
  std::optional<std::string> found;
  std::size_t depth = 0;
  bool at_key = false;
  bool value() {
    at_key = false;
    return true;
  }
  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t) override { return value(); }
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool string(string_t& text) override {
    if (depth == 1 && at_key) {
      found = text;
      return false;
    }
    return value();
  }
  bool binary(binary_t&) override { return value(); }
  bool start_object(std::size_t) override {
    at_key = false;
    ++depth;
    return true;
  }
  bool key(string_t& name) override {
    at_key = depth == 1 && name == wanted;
    return true;
  }
  bool end_object() override {
    --depth;
    return depth > 0;  // the top-level object ended: nothing more to find
  }
  bool start_array(std::size_t) override {
    at_key = false;
    if (depth == 0) return false;  // a line that is an array has no members
    ++depth;
    return true;
  }
  bool end_array() override {
    --depth;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
};


}  // namespace

Frame decode(std::string text, std::size_t max_depth, std::size_t max_values) {
  Frame f;
  f.text = std::move(text);
  Shape shape;
  if (!is_valid_utf8(f.text)) {
    f.status = Status::NotUtf8;
    f.error = "the line is not valid UTF-8";
  } else if ((shape = shape_of(f.text, max_depth, max_values)).deepest > max_depth) {
    f.status = Status::TooDeep;
    f.error = "the line nests arrays and objects deeper than " + std::to_string(max_depth) + " levels";
  } else if (shape.values > max_values) {
    f.status = Status::TooMany;
    f.error = "the line holds more than " + std::to_string(max_values) + " values";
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

std::optional<std::string> top_level_text(std::string_view line, std::string_view key) {
  TopLevelText reader;
  reader.wanted = key;
  Json::sax_parse(line, &reader, nlohmann::detail::input_format_t::json, false);
  return reader.found;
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
      if (length > max_line_) return Line{true, {}};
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
      buffer_.clear();
      scanned_ = 0;
      return Line{true, {}};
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
