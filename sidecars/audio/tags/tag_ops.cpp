/*
 * Turns the JSON list of a bulk edit into checked operations, runs them over the tags of many
 * files, and fills templates with tag values. parse_ops refuses a bad list as a whole, so
 * apply_ops gets known kinds, lower-case field names and patterns that compile. apply_ops takes
 * one operation through all files before the next, and later operations read what earlier ones
 * left in the same TagValues. An edit that leaves no value removes the field. fill_template serves
 * the fromTemplate operation and, with for_file_name set, passes each value through
 * safe_name_part.
 */
#include "audio/tags/tag_ops.hpp"

#include "audio/audio_formats.hpp"
#include "host/text.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <ctime>
#include <locale>
#include <memory>
#include <optional>

namespace audio::tags {

using sidecar::CommandError;
using sidecar::Json;

namespace {

const std::vector<std::string> kKinds = {"set", "clear", "append", "replace", "case", "trim", "collapseSpaces", "autoNumber", "fromTemplate"};

std::string str(const Json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Accepts 5, 5.9 (cut to 5) and "5". A missing key, another type or a text that is no number gives
// the fallback.
std::int64_t integer(const Json& o, const char* key, std::int64_t fallback) {
  auto it = o.find(key);
  if (it == o.end()) return fallback;
  if (it->is_number_integer()) return it->get<std::int64_t>();
  if (it->is_number()) return static_cast<std::int64_t>(it->get<double>());
  if (it->is_string()) {
    try {
      return std::stoll(it->get<std::string>());
    } catch (...) {
    }
  }
  return fallback;
}

// A find-and-replace pattern in the dialect users write (ECMAScript-like: `$` only at the very end,
// \uXXXX escapes, replacements with $&, $1..$99, $`, $' and $$). Matched by PCRE2's interpreter, which
// keeps its backtracking on the heap: a pattern like (a|b)* over a long tag costs memory within the
// limits below instead of a stack frame per character, and a match that passes them is refused.
class Pattern {
 public:
  // Throws CommandError with PCRE2's reason when the pattern does not compile.
  Pattern(const std::string& pattern, bool case_insensitive) {
    int code = 0;
    PCRE2_SIZE at = 0;
    // UTF mode makes a dot or a class match a whole character and not one byte. With
    // PCRE2_MATCH_INVALID_UTF a tag holding broken UTF-8 is still searched; the broken bytes just
    // never match.
    std::uint32_t options = PCRE2_UTF | PCRE2_MATCH_INVALID_UTF | PCRE2_ALT_BSUX | PCRE2_DOLLAR_ENDONLY;
    if (case_insensitive) options |= PCRE2_CASELESS;
    code_.reset(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options, &code, &at, nullptr));
    if (!code_) throw CommandError{reason(code) + " at position " + std::to_string(at)};
    match_context_.reset(pcre2_match_context_create(nullptr));
    pcre2_set_match_limit(match_context_.get(), kMatchLimit);
    pcre2_set_heap_limit(match_context_.get(), kHeapLimitKib);
    // Sized for the pattern's groups, so a successful match cannot return 0 for too few slots.
    // replace_all is const but writes its results here, so one Pattern must not be used by two
    // threads at once.
    data_.reset(pcre2_match_data_create_from_pattern(code_.get(), nullptr));
  }

  enum class Stop { none, too_complex, too_long, cancelled };
  // Every match of `text` replaced by `format`; nullopt, with `stop` saying why, when a match passed
  // the limits, the matches of this one value took more than kValueTime of processor time (each match is bounded, but
  // a value of many thousand characters may hold as many matches), or `cancel` fired (looked at between
  // matches).
  std::optional<std::string> replace_all(const std::string& text, const std::string& format, const sidecar::CancelToken* cancel,
                                         Stop& stop) const {
    std::string out;
    // from is where the next search starts, copied is the end of the text already written out.
    // They part after an empty match, when the search steps on but the character stepped over
    // still has to be copied.
    PCRE2_SIZE from = 0, copied = 0;
    std::uint32_t flags = 0;
    // The budget is of this thread's processor time, not of the clock: on a busy machine a valid
    // pattern over a long value must not be refused because other programs had the processor.
    const auto deadline = thread_cpu_time() + kValueTime;
    stop = Stop::none;
    // from may equal the size, because an empty match is possible at the very end. Replacing a* by
    // - in "baa" gives "-b--": an empty match before b, then "aa", then an empty match at the end.
    for (unsigned n = 0; from <= text.size(); ++n) {
      if (cancel && cancel->cancelled()) {
        stop = Stop::cancelled;
        return std::nullopt;
      }
      // Reading the processor time has a cost of its own, so it is looked at on every 16th turn
      // only, first at n = 15.
      if (n % 16 == 15 && thread_cpu_time() > deadline) {
        stop = Stop::too_long;
        return std::nullopt;
      }
      int rc = pcre2_match(code_.get(), reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), from, flags, data_.get(),
                           match_context_.get());
      if (rc == PCRE2_ERROR_NOMATCH) {
        if (flags == 0) break;
        // No non-empty match where the last one was empty: step over one character.
        flags = 0;
        // At the end of the text this gives size + 1, which ends the loop.
        from = next_char(text, from);
        continue;
      }
      if (rc < 0) {
        stop = Stop::too_complex;
        return std::nullopt;
      }
      const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data_.get());
      out.append(text, copied, ov[0] - copied);
      expand(format, text, ov, static_cast<std::size_t>(rc), out);
      copied = ov[1];
      from = ov[1];
      // After an empty match the next one must not be empty at the same place.
      flags = ov[0] == ov[1] ? PCRE2_NOTEMPTY_ATSTART | PCRE2_ANCHORED : 0;
    }
    out.append(text, copied, std::string::npos);
    return out;
  }

 private:
  static constexpr std::uint32_t kMatchLimit = 10'000'000;
  static constexpr std::uint32_t kHeapLimitKib = 64 * 1024;
  static constexpr std::chrono::seconds kValueTime{2};

  static std::chrono::nanoseconds thread_cpu_time() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  }

  static std::string reason(int code) {
    PCRE2_UCHAR buf[256];
    int n = pcre2_get_error_message(code, buf, sizeof buf);
    return n > 0 ? std::string(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n)) : "error " + std::to_string(code);
  }

  // Skips continuation bytes (10xxxxxx), so that the next search starts at a character's first
  // byte: from the start of a two-byte é the result is at + 2.
  static PCRE2_SIZE next_char(const std::string& text, PCRE2_SIZE at) {
    ++at;
    while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
    return at;
  }

  // The replacement with $$, $&, $`, $' and $n / $nn (a group the pattern has) filled in; any other
  // "$" stays as written.
  void expand(const std::string& format, const std::string& text, const PCRE2_SIZE* ov, std::size_t pairs, std::string& out) const {
    std::uint32_t groups = 0;
    pcre2_pattern_info(code_.get(), PCRE2_INFO_CAPTURECOUNT, &groups);
    // A group that took no part in the match, as (b) in (a)|(b) on "a", adds nothing. It may lie
    // beyond the filled pairs or be PCRE2_UNSET.
    auto group = [&](std::size_t n) {
      if (n < pairs && ov[2 * n] != PCRE2_UNSET) out.append(text, ov[2 * n], ov[2 * n + 1] - ov[2 * n]);
    };
    for (std::size_t i = 0; i < format.size(); ++i) {
      char c = format[i];
      char d = i + 1 < format.size() ? format[i + 1] : '\0';
      if (c != '$' || d == '\0') {
        out += c;
      } else if (d == '$') {
        out += '$', ++i;
      } else if (d == '&') {
        group(0), ++i;
      } else if (d == '`') {
        out.append(text, 0, ov[0]), ++i;
      } else if (d == '\'') {
        out.append(text, ov[1], std::string::npos), ++i;
      } else if (std::isdigit(static_cast<unsigned char>(d))) {
        // Two digits are tried first, but only when the pattern has that many groups: with one
        // group $12 is group 1 followed by a 2, with twelve it is group 12. $01 is group 1, and $0
        // stays as written.
        std::size_t n = static_cast<std::size_t>(d - '0');
        char e = i + 2 < format.size() ? format[i + 2] : '\0';
        std::size_t two = n * 10 + static_cast<std::size_t>(e - '0');
        if (std::isdigit(static_cast<unsigned char>(e)) && two >= 1 && two <= groups) {
          group(two), i += 2;
        } else if (n >= 1 && n <= groups) {
          group(n), ++i;
        } else {
          out += c;
        }
      } else {
        out += c;
      }
    }
  }

  struct Free {
    void operator()(pcre2_code* p) const { pcre2_code_free(p); }
    void operator()(pcre2_match_context* p) const { pcre2_match_context_free(p); }
    void operator()(pcre2_match_data* p) const { pcre2_match_data_free(p); }
  };
  std::unique_ptr<pcre2_code, Free> code_;
  std::unique_ptr<pcre2_match_context, Free> match_context_;
  std::unique_ptr<pcre2_match_data, Free> data_;
};

// --- UTF-8 letter case ---

std::u32string decode(const std::string& s) {
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    int n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (int k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(cp);
    i += n;
  }
  return out;
}

std::string encode(const std::u32string& s) {
  std::string out;
  for (char32_t cp : s) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return out;
}

// The facet reference is valid only while its locale lives, hence the static. Where C.UTF-8 is not
// installed the constructor throws, and the classic locale stands in.
const std::ctype<wchar_t>& wide_ctype() {
  static const std::locale loc = [] {
    try {
      return std::locale("C.UTF-8");
    } catch (...) {
      return std::locale::classic();
    }
  }();
  return std::use_facet<std::ctype<wchar_t>>(loc);
}

char32_t upper(char32_t c) { return static_cast<char32_t>(wide_ctype().toupper(static_cast<wchar_t>(c))); }
char32_t lower_cp(char32_t c) { return static_cast<char32_t>(wide_ctype().tolower(static_cast<wchar_t>(c))); }
bool is_space(char32_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == 0xA0; }

// Works on bytes, as none of the four tested characters can be part of a longer UTF-8 character. A
// run at either end is shortened to one space but not removed.
std::string collapsed(const std::string& s) {
  std::string out;
  bool space = false;
  for (char c : s) {
    bool is = c == ' ' || c == '\t' || c == '\r' || c == '\n';
    if (is && space) continue;
    out += is ? ' ' : c;
    space = is;
  }
  return out;
}

std::string leading_number(const std::string& s) {
  std::string t = host::trim_ascii(s), digits;
  for (char c : t) {
    if (c < '0' || c > '9') break;
    digits += c;
  }
  return digits;
}

// 7 at width 2 gives "07"; 123 at width 2 stays "123", as digits are never cut. Width 0 or less
// adds nothing.
std::string padded(std::int64_t n, std::int64_t width) {
  std::string digits = std::to_string(n);
  if (width > 0 && static_cast<std::int64_t>(digits.size()) < width) digits.insert(0, static_cast<std::size_t>(width) - digits.size(), '0');
  return digits;
}

std::string first(const TagValues& values, const std::string& field) {
  auto it = values.find(field);
  return it == values.end() ? std::string() : joined(it->second);
}

void put(TagValues& values, const std::string& field, const std::string& value) {
  if (value.empty())
    values.erase(field);
  else
    values[field] = {value};
}

}  // namespace

std::vector<TagOp> parse_ops(const Json& ops) {
  std::vector<TagOp> out;
  if (ops.is_null()) return out;
  if (!ops.is_array()) throw CommandError{"Invalid payload: \"ops\" must be a list of tag operations."};
  for (std::size_t i = 0; i < ops.size(); ++i) {
    const Json& o = ops[i];
    std::string where = "Operation " + std::to_string(i + 1);
    if (!o.is_object()) throw CommandError{where + " is not an object."};
    TagOp op;
    op.kind = str(o, "kind");
    if (std::find(kKinds.begin(), kKinds.end(), op.kind) == kKinds.end())
      throw CommandError{where + " has the unknown kind \"" + op.kind + "\"."};
    // fill_template looks fields up in lower case too, so " Title " here and {title} in a template
    // mean the same field.
    op.field = host::ascii_lower(host::trim_ascii(str(o, "field")));
    if (op.field.empty()) throw CommandError{where + " (" + op.kind + ") names no tag field."};
    if (op.field.find_first_of("=\r\n\t") != std::string::npos || op.field.size() > 64)
      throw CommandError{where + " names the field \"" + op.field + "\", which is not a tag name."};
    op.value = str(o, "value");
    // A missing separator means one space, but an empty one that is given is kept, so texts can be
    // joined without a gap.
    op.separator = o.contains("separator") ? str(o, "separator") : " ";
    op.pattern = str(o, "pattern");
    op.replacement = str(o, "replacement");
    op.regex = o.value("regex", false);
    op.case_insensitive = o.value("caseInsensitive", false);
    op.mode = str(o, "mode");
    op.start = integer(o, "start", 1);
    // Out of range falls back to 1 and not to the nearest limit: 0 and 2000000 both give 1. The
    // padding, on the other hand, is clamped, so 12 becomes 9.
    if (op.start <= 0 || op.start > 1000000) op.start = 1;
    op.pad_to = std::clamp<std::int64_t>(integer(o, "padTo", 0), 0, 9);
    op.group_by = str(o, "groupBy") == "none" ? "none" : "album";
    op.templ = str(o, "template");
    if (op.kind == "case" && op.mode != "upper" && op.mode != "lower" && op.mode != "title" && op.mode != "sentence")
      throw CommandError{where + " asks for the letter case \"" + op.mode + "\"; use upper, lower, title or sentence."};
    if (op.kind == "replace" && op.regex) {
      try {
        // Built only to learn whether it compiles and dropped at once; apply_ops compiles it again
        // for its run. The operation's number is added to the error here, as Pattern does not know
        // it.
        Pattern(op.pattern, op.case_insensitive);
      } catch (const CommandError& e) {
        throw CommandError{where + ": the pattern \"" + op.pattern + "\" is not valid (" + e.message + ")."};
      }
    }
    out.push_back(std::move(op));
  }
  return out;
}

std::string letter_case(const std::string& text, const std::string& mode) {
  std::u32string s = decode(text);
  bool start = true;
  for (auto& c : s) {
    if (mode == "upper") {
      c = upper(c);
    } else if (mode == "lower") {
      c = lower_cp(c);
    } else if (mode == "title") {
      c = start ? upper(c) : lower_cp(c);
      // "ac/dc live" becomes "Ac/Dc Live". An apostrophe does not open a word, so "don't" becomes
      // "Don't".
      start = is_space(c) || c == '(' || c == '[' || c == '"' || c == '-' || c == '/';
      continue;
    } else {  // sentence
      c = start ? upper(c) : lower_cp(c);
      // Leading spaces keep start set, so "  hELLO World" becomes "  Hello world". The first other
      // character uses it up even when it is no letter: "(hello)" stays as it is.
      if (start && !is_space(c)) start = false;
      continue;
    }
  }
  return encode(s);
}

// The values pointer of every target must be set. When a pattern passes its limits the exception
// leaves the edits made so far in place, as a cancel does.
void apply_ops(const std::vector<TagOp>& ops, std::vector<OpTarget>& files, const sidecar::CancelToken* cancel) {
  for (const TagOp& op : ops) {
    if (op.kind == "autoNumber") {
      std::map<std::string, std::int64_t> next;  // album (lower case) -> next number
      for (auto& f : files) {
        // Files without an album share the empty key and are numbered together, as are all files
        // when group_by is "none".
        std::string group = op.group_by == "album" ? letter_case(first(*f.values, "album"), "lower") : std::string();
        // emplace keeps an existing entry, so start counts only for the first file of a group:
        // albums A, B, a with start 1 get 1, 1, 2.
        auto [it, fresh] = next.emplace(group, op.start);
        put(*f.values, op.field, padded(it->second++, op.pad_to));
      }
      continue;
    }
    std::optional<Pattern> re;
    if (op.kind == "replace" && op.regex && !op.pattern.empty()) re.emplace(op.pattern, op.case_insensitive);
    // A text operation works on each value of the field by itself: several values stay several.
    bool cancelled = false;  // between two matches of a pattern: the values are left as they are
    auto each = [&](const std::string& path, const std::string& cur) -> std::string {
      std::string next = cur;
      if (op.kind == "append") {
        next = cur.empty() ? op.value : cur + op.separator + op.value;
      } else if (op.kind == "replace") {
        // An empty pattern would be found at every place without moving on, and the plain searches
        // below would never end.
        if (op.pattern.empty() || cur.empty()) return cur;
        if (re) {
          Pattern::Stop stop = Pattern::Stop::none;
          auto replaced = re->replace_all(cur, op.replacement, cancel, stop);
          if (stop == Pattern::Stop::cancelled) {
            cancelled = true;
            return cur;
          }
          // replace_all gives nullopt in this case too, so it is tested before the general message
          // below.
          if (stop == Pattern::Stop::too_long)
            throw CommandError{"The pattern \"" + op.pattern + "\" takes too long on the " + op.field + " of " + path + "."};
          if (!replaced) throw CommandError{"The pattern \"" + op.pattern + "\" is too complex for the " + op.field + " of " + path + "."};
          next = std::move(*replaced);
        } else if (op.case_insensitive) {
          // The search runs in lower-case copies while the pieces are cut from cur, so the text
          // between matches keeps its case. Lengths can change: the Kelvin sign takes three bytes,
          // its lower case k one.
          std::string hay = letter_case(cur, "lower"), needle = letter_case(op.pattern, "lower");
          // Byte positions agree only when lower-casing kept the lengths; otherwise compare ASCII-only.
          if (hay.size() != cur.size() || needle.size() != op.pattern.size()) {
            hay = cur;
            needle = op.pattern;
            hay = host::ascii_lower(hay);
            needle = host::ascii_lower(needle);
          }
          next.clear();
          std::size_t at = 0;
          for (std::size_t hit; (hit = hay.find(needle, at)) != std::string::npos; at = hit + needle.size())
            next += cur.substr(at, hit - at) + op.replacement;
          next += cur.substr(at);
        } else {
          next.clear();
          std::size_t at = 0;
          // The search goes on behind each match and never looks into the replacement: "aa" by "b"
          // in "aaa" gives "ba".
          for (std::size_t hit; (hit = cur.find(op.pattern, at)) != std::string::npos; at = hit + op.pattern.size())
            next += cur.substr(at, hit - at) + op.replacement;
          next += cur.substr(at);
        }
      } else if (op.kind == "case") {
        next = letter_case(cur, op.mode);
      } else if (op.kind == "trim") {
        next = host::trim_ascii(cur);
      } else if (op.kind == "collapseSpaces") {
        next = collapsed(cur);
      }
      return next;
    };
    for (auto& f : files) {
      TagValues& v = *f.values;
      auto it = v.find(op.field);
      const std::vector<std::string> cur = it == v.end() ? std::vector<std::string>{} : it->second;
      std::vector<std::string> next;
      if (op.kind == "set") {
        next = values_of_text(op.field, op.value, cur.size());
      } else if (op.kind == "clear") {
      } else if (op.kind == "fromTemplate") {
        // Filled before this field changes, so a template may use the field it writes, as "{track}
        // {title}" for title.
        next = values_of_text(op.field, fill_template(op.templ, f.path, v), 0);
      } else if (cur.empty()) {
        // The first text gets no separator in front. The other text operations leave a missing
        // field missing.
        if (op.kind == "append" && !op.value.empty()) next = {op.value};
      } else {
        for (const auto& value : cur)
          if (std::string changed = each(f.path, value); !changed.empty()) next.push_back(std::move(changed));
      }
      // Tested before the write, so the file in hand keeps its values from before this operation,
      // while files already done keep their edits.
      if (cancelled) return;
      if (next == cur) continue;
      if (next.empty())
        v.erase(op.field);
      else
        v[op.field] = std::move(next);
    }
  }
}

std::string fill_template(const std::string& templ, const std::string& path, const TagValues& values, bool for_file_name) {
  std::string out;
  std::filesystem::path p(path);
  for (std::size_t i = 0; i < templ.size();) {
    if (templ[i] != '{') {
      out += templ[i++];
      continue;
    }
    std::size_t close = templ.find('}', i);
    if (close == std::string::npos) {
      out += templ.substr(i);
      break;
    }
    std::string name = host::trim_ascii(templ.substr(i + 1, close - i - 1));
    i = close + 1;
    std::string value;
    // -1 means no padding was asked for. 0 is different: it still cuts the value down to its
    // number, so "07" with {track:0} gives "7".
    std::int64_t width = -1;
    if (auto colon = name.find(':'); colon != std::string::npos) {
      std::string spec = name.substr(colon + 1);
      name = host::trim_ascii(name.substr(0, colon));
      if (!spec.empty() && spec.size() <= 2 && std::all_of(spec.begin(), spec.end(), [](char c) { return c >= '0' && c <= '9'; }))
        width = std::stoll(spec);
    }
    std::string key = host::ascii_lower(name);
    if (key == "filename") {
      value = p.stem().string();
    } else if (key.rfind("path[", 0) == 0 && key.back() == ']') {
      std::string digits = key.substr(5, key.size() - 6);
      if (!digits.empty() && digits.size() <= 3 && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        std::filesystem::path folder = p.parent_path();
        // For /music/Artist/Album/01.flac, path[0] gives Album, path[1] Artist and path[2] music.
        // From 3 on only the root is left, which has no relative part, so the value stays empty.
        for (int up = std::stoi(digits); up > 0 && folder.has_relative_path(); --up) folder = folder.parent_path();
        if (folder.has_relative_path()) value = folder.filename().string();
      }
    } else {
      value = first(values, key);
      if (width >= 0) {
        std::string n = leading_number(value);
        // {track:02} turns "3/12" into "03", and a value without a leading digit stays whole. At
        // most twelve digits are read, so stoll cannot overflow on a long run of digits.
        if (!n.empty()) value = padded(std::stoll(n.substr(0, 12)), width);
      }
    }
    // Each value is cleaned by itself and the template's own text is not: the slash in
    // {artist}/{title} stays, while "AC/DC" from a tag becomes "AC_DC".
    out += for_file_name ? safe_name_part(value) : value;
  }
  return out;
}

std::string safe_name_part(const std::string& text) {
  std::string out;
  // c is unsigned because the bytes of a non-ASCII letter would be negative in a signed char and
  // pass the test for below 0x20.
  for (unsigned char c : text) out += (c < 0x20 || c == 0x7F || c == '/' || c == '\\' || c == ':') ? '_' : static_cast<char>(c);
  std::size_t b = out.find_first_not_of(" ."), e = out.find_last_not_of(" .");
  return b == std::string::npos ? std::string() : out.substr(b, e - b + 1);
}

}  // namespace audio::tags
