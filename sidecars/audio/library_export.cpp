/*
 * Turns an XML property-list library export into a JSON model of tracks, playlists and counts in
 * one forward pass, without loading the file whole. XmlReader cuts the bytes into tokens,
 * PlistReader builds or skips property-list values from those tokens, and read_library_export
 * walks the top-level dict and keeps what the model needs. Both readers share one position in the
 * file, so each key's value must be read or skipped before the next key is asked for. Malformed,
 * oversized or cancelled input ends the pass with a thrown CommandError, so no partial model is
 * returned. location_to_path turns a track's file URL into a plain path.
 */
#include "audio/library_export.hpp"
#include "host/text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

namespace audio {

using sidecar::CommandError;
using sidecar::Json;

namespace {

// A pull reader of the XML subset property lists use: tags, text with the five named entities and
// character references, comments, processing instructions, CDATA and a DOCTYPE without an internal
// subset (so no entity of the file's own is ever expanded).
class XmlReader {
 public:
  // The kind defaults to Eof, so a token returned untouched at the end of input already says so.
  struct Token {
    enum Kind { Start, End, Empty, Text, Eof, Skipped } kind = Eof;
    std::string name;  // tags
    std::string text;  // Text, decoded when asked for
  };

  // The limits are held by reference and the descriptor is not closed here, so both must outlive
  // the reader.
  XmlReader(int fd, const LibraryLimits& limits, const sidecar::CancelToken* cancel)
      : fd_(fd), limits_(limits), cancel_(cancel) {}

  // The line reported is the one reading has reached, which for an unclosed element can lie far
  // below its start tag. Since this never returns, callers need no return after it.
  [[noreturn]] void fail(const std::string& what) const {
    throw CommandError{"The library export is not a readable XML library export: " + what + " (line " + std::to_string(line_) + ")."};
  }

  // The next token; text is decoded and kept only when `keep_text` (else its content is skipped).
  // Comments, declarations and processing instructions are passed over in a loop (a file of many of
  // them in a row must not deepen the stack).
  Token next(bool keep_text) {
    for (;;) {
      Token t = one(keep_text);
      if (t.kind != Token::Skipped) return t;
    }
  }

  // Reads one piece of markup or one run of text. End tags are not matched to start tags here;
  // text_of, skip and the PlistReader methods do that, each for the elements it reads.
  Token one(bool keep_text) {
    Token t;
    int c = peek();
    if (c < 0) return t;
    if (c != '<') {
      t.kind = Token::Text;
      read_text(keep_text ? &t.text : nullptr);
      return t;
    }
    get();
    c = peek();
    if (c == '?') {
      skip_until("?>");
      t.kind = Token::Skipped;
      return t;
    }
    if (c == '!') {
      get();
      // These tests can be chained because starts consumes nothing when the very first character
      // differs.
      if (starts("--")) {
        skip_until("-->");
        t.kind = Token::Skipped;
      return t;
      }
      if (starts("[CDATA[")) {
        t.kind = Token::Text;
        read_cdata(keep_text ? &t.text : nullptr);
        return t;
      }
      if (starts("DOCTYPE")) {
        for (int d; (d = get()) != '>';) {
          if (d < 0) fail("the file ends inside its DOCTYPE");
          if (d == '[') fail("the DOCTYPE declares entities of its own, which are not read");
        }
        t.kind = Token::Skipped;
      return t;
      }
      fail("an unknown markup declaration");
    }
    if (c == '/') {
      get();
      t.kind = Token::End;
      t.name = name();
      skip_space();
      if (get() != '>') fail("a malformed end tag </" + t.name + ">");
      return t;
    }
    t.kind = Token::Start;
    t.name = name();
    // Attributes are not needed: skipped, quotes respected.
    for (int q = 0;;) {
      int d = get();
      if (d < 0) fail("the file ends inside the tag <" + t.name + ">");
      if (q) {
        if (d == q) q = 0;
      } else if (d == '"' || d == '\'') {
        q = d;
      } else if (d == '/' && peek() == '>') {
        get();
        t.kind = Token::Empty;
        break;
      } else if (d == '>') {
        break;
      }
    }
    return t;
  }

  // The next token that is not white space between tags.
  Token tag() {
    for (;;) {
      // The text is decoded even though it is thrown away, because it must be checked to be white
      // space only.
      Token t = next(true);
      if (t.kind != Token::Text) return t;
      for (char ch : t.text)
        if (ch != ' ' && ch != '\t' && ch != '\n' && ch != '\r') fail("text where an element was expected");
    }
  }

  // The text of an element whose start tag was read, up to its end tag.
  std::string text_of(const std::string& element, bool keep = true) {
    std::string out;
    for (;;) {
      // Text can arrive in several tokens, as when a comment or a CDATA section splits it; the
      // pieces are joined. "a<!--x-->b" gives "ab".
      Token t = next(keep);
      if (t.kind == Token::Text) {
        if (keep) {
          out += t.text;
          // put bounds one token; this bounds the sum of the pieces.
          if (out.size() > limits_.max_text) fail("a <" + element + "> longer than " + std::to_string(limits_.max_text >> 10) + " KiB");
        }
        continue;
      }
      if (t.kind == Token::End && t.name == element) return out;
      fail(t.kind == Token::Eof ? "the file ends inside <" + element + ">" : "markup inside <" + element + ">");
    }
  }

  // Skips the rest of an element whose start tag was read.
  void skip(const std::string& element) {
    // The names of the elements still open, innermost last. An explicit stack keeps the nesting
    // off the call stack and lets each end tag be checked against its own start tag.
    std::vector<std::string> open = {element};
    while (!open.empty()) {
      Token t = next(false);
      if (t.kind == Token::Eof) fail("the file ends inside <" + open.back() + ">");
      if (t.kind == Token::Start) {
        // The size includes the skipped element itself: with a max_depth of 3, a start tag met
        // while three elements are open is refused.
        if (open.size() >= static_cast<std::size_t>(limits_.max_depth)) fail("elements nested deeper than " + std::to_string(limits_.max_depth));
        open.push_back(t.name);
      } else if (t.kind == Token::End) {
        if (t.name != open.back()) fail("</" + t.name + "> closes <" + open.back() + ">");
        open.pop_back();
      }
    }
  }

 private:
  // Looks at the next byte without consuming it, or gives -1 at the end of input. The cast to
  // unsigned char keeps bytes from 0x80 up from turning negative and passing for the end.
  int peek() {
    if (pos_ >= len_ && !fill()) return -1;
    return static_cast<unsigned char>(buf_[pos_]);
  }
  int get() {
    int c = peek();
    if (c >= 0) {
      ++pos_;
      if (c == '\n') ++line_;
    }
    return c;
  }
  // Replaces the used-up buffer with the next block of up to 64 KiB; false at the end of the file.
  // Cancellation is checked once per block, not per byte.
  bool fill() {
    if (cancel_ && cancel_->cancelled()) throw CommandError{"Cancelled."};
    for (;;) {
      ssize_t n = ::read(fd_, buf_, sizeof buf_);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw CommandError{std::string("The library export could not be read: ") + std::strerror(errno) + "."};
      // Counts what was really read, since a file can grow after its size was checked at opening.
      read_total_ += static_cast<std::uint64_t>(n);
      if (read_total_ > limits_.max_file_bytes) throw CommandError{"The library export is larger than " + std::to_string(limits_.max_file_bytes >> 30) + " GiB and is not read."};
      pos_ = 0;
      len_ = static_cast<std::size_t>(n);
      return n > 0;
    }
  }
  // True (and consumed) when the input continues with `s`.
  bool starts(const char* s) {
    for (std::size_t i = 0; s[i]; ++i) {
      if (peek() != static_cast<unsigned char>(s[i])) {
        // The characters matched so far are already consumed and cannot be given back, so a
        // partial match such as "<!-x" is an error rather than a false.
        if (i) fail("a malformed markup declaration");
        return false;
      }
      get();
    }
    return true;
  }
  void skip_until(const char* end) {
    std::size_t n = std::strlen(end), matched = 0;
    while (matched < n) {
      int c = get();
      if (c < 0) fail("the file ends inside a comment or declaration");
      matched = c == end[matched] ? matched + 1 : (c == end[0] ? 1 : 0);
    }
  }
  void skip_space() {
    while (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r') get();
  }
  std::string name() {
    std::string n;
    // Stops at the first character that cannot belong to a name and leaves it unread, for the
    // caller to take as white space, '/', '>' or an attribute.
    for (int c; (c = peek()) >= 0 && (std::isalnum(c) || c == '_' || c == ':' || c == '-' || c == '.');) {
      n += static_cast<char>(get());
      if (n.size() > 64) fail("a tag name longer than 64 characters");
    }
    if (n.empty()) fail("a tag without a name");
    return n;
  }
  // Appends one byte of decoded text. With a null `out` nothing is stored and the text limit does
  // not apply, so skipped content can be longer than max_text.
  void put(std::string* out, char c) {
    if (!out) return;
    out->push_back(c);
    if (out->size() > limits_.max_text) fail("a text longer than " + std::to_string(limits_.max_text >> 10) + " KiB");
  }
  void read_text(std::string* out) {
    for (int c; (c = peek()) >= 0 && c != '<';) {
      get();
      if (c != '&') {
        put(out, static_cast<char>(c));
        continue;
      }
      std::string ref;
      for (int d; (d = get()) != ';';) {
        // Gives up when 11 characters have passed without a ';', so a stray '&' cannot swallow the
        // text after it.
        if (d < 0 || ref.size() > 10) fail("a malformed entity reference");
        ref += static_cast<char>(d);
      }
      static const std::map<std::string, char> named = {{"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"quot", '"'}, {"apos", '\''}};
      if (auto it = named.find(ref); it != named.end()) {
        put(out, it->second);
        continue;
      }
      if (ref.size() < 2 || ref[0] != '#') fail("the unknown entity &" + ref + ";");
      // "#x41" is read as hexadecimal 41 and "#65" as decimal 65; both give 'A'.
      bool hex = ref[1] == 'x' || ref[1] == 'X';
      std::string digits = ref.substr(hex ? 2 : 1);
      char* end = nullptr;
      unsigned long cp = digits.empty() ? 0 : std::strtoul(digits.c_str(), &end, hex ? 16 : 10);
      // The test for no digits comes first because `end` is still null then. Zero, the surrogates
      // D800 to DFFF and values past 10FFFF are refused, the last two having no UTF-8 form.
      if (digits.empty() || *end || cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) fail("the character reference &" + ref + ";");
      // Writes the code point as one to four bytes of UTF-8. For example, &#233; is 0xE9: its top
      // bits give 0xC0 | 3 = 0xC3 and its low six bits 0x80 | 0x29 = 0xA9. &#x20AC; takes the
      // three-byte branch and gives E2 82 AC.
      if (cp < 0x80) {
        put(out, static_cast<char>(cp));
      } else if (cp < 0x800) {
        put(out, static_cast<char>(0xC0 | (cp >> 6)));
        put(out, static_cast<char>(0x80 | (cp & 0x3F)));
      } else if (cp < 0x10000) {
        put(out, static_cast<char>(0xE0 | (cp >> 12)));
        put(out, static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        put(out, static_cast<char>(0x80 | (cp & 0x3F)));
      } else {
        put(out, static_cast<char>(0xF0 | (cp >> 18)));
        put(out, static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        put(out, static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        put(out, static_cast<char>(0x80 | (cp & 0x3F)));
      }
    }
  }
  void read_cdata(std::string* out) {
    std::size_t matched = 0;
    for (;;) {
      int c = get();
      if (c < 0) fail("the file ends inside a CDATA section");
      put(out, static_cast<char>(c));
      // `matched` stays at 2 through a longer run of ']', so the last two before the '>' count as
      // the terminator: "a]]]>" ends the section with the text "a]".
      matched = c == ']' ? std::min<std::size_t>(matched + 1, 2) : (c == '>' && matched == 2 ? 3 : 0);
      if (matched == 3) {
        // The three characters of "]]>" were stored while being matched, so they are cut off
        // again; they also count towards the text limit.
        if (out) out->resize(out->size() - 3);
        return;
      }
    }
  }

  int fd_;
  const LibraryLimits& limits_;
  const sidecar::CancelToken* cancel_;
  char buf_[1 << 16];
  std::size_t pos_ = 0, len_ = 0;
  std::uint64_t read_total_ = 0;
  std::size_t line_ = 1;
};

using Token = XmlReader::Token;

// Property-list values built from the reader, bounded in depth.
class PlistReader {
 public:
  PlistReader(XmlReader& xml, const LibraryLimits& limits) : xml_(xml), limits_(limits) {}

  // The value whose start (or empty) tag is `t`.
  Json value(const Token& t, int depth) {
    if (depth > limits_.max_depth) xml_.fail("values nested deeper than " + std::to_string(limits_.max_depth));
    if (t.kind == Token::Empty) {
      if (t.name == "true") return true;
      if (t.name == "false") return false;
      if (t.name == "dict") return Json::object();
      if (t.name == "array") return Json::array();
      if (t.name == "string") return "";
      xml_.fail("an empty <" + t.name + ">");
    }
    if (t.kind != Token::Start) xml_.fail("a value was expected");
    if (t.name == "dict") {
      Json out = Json::object();
      for (;;) {
        std::string k;
        if (!key(k)) return out;
        // A key repeated within one dict keeps its last value.
        out[k] = value(xml_.tag(), depth + 1);
      }
    }
    if (t.name == "array") {
      Json out = Json::array();
      // Only the array's own end tag stops the loop. The end of the file or another end tag goes
      // to value, which fails on it, so a cut-off file cannot loop here.
      for (Token item = xml_.tag(); !(item.kind == Token::End && item.name == "array"); item = xml_.tag())
        out.push_back(value(item, depth + 1));
      return out;
    }
    if (t.name == "string" || t.name == "date") return xml_.text_of(t.name);
    if (t.name == "data") {  // binary blobs are not needed: skipped
      xml_.text_of(t.name, false);
      return nullptr;
    }
    if (t.name == "integer") {
      std::string s = host::trim_ascii(xml_.text_of(t.name));
      char* end = nullptr;
      // strtoll sets errno on overflow but never clears it, so an older error would otherwise make
      // a good number fail. A number outside 64 bits is refused, not clamped.
      errno = 0;
      long long n = std::strtoll(s.c_str(), &end, 10);
      if (s.empty() || *end || errno) xml_.fail("the integer \"" + s.substr(0, 32) + "\"");
      return static_cast<std::int64_t>(n);
    }
    if (t.name == "real") {
      std::string s = host::trim_ascii(xml_.text_of(t.name));
      char* end = nullptr;
      double d = std::strtod(s.c_str(), &end);
      if (s.empty() || *end) xml_.fail("the number \"" + s.substr(0, 32) + "\"");
      return d;
    }
    // The long form, "<true></true>"; the usual "<true/>" was answered above as an empty tag.
    if (t.name == "true" || t.name == "false") {
      xml_.text_of(t.name, false);
      return t.name == "true";
    }
    xml_.fail("the unknown value <" + t.name + ">");
  }

  // Reads "<key>…</key>" of a dict into `k`; false at the dict's end.
  bool key(std::string& k) {
    Token t = xml_.tag();
    if (t.kind == Token::End && t.name == "dict") return false;
    if (t.kind != Token::Start || t.name != "key") xml_.fail("a <key> was expected in a <dict>");
    k = xml_.text_of("key");
    return true;
  }

  // Skips a value whose start (or empty) tag is `t`.
  void skip(const Token& t) {
    if (t.kind == Token::Start) xml_.skip(t.name);
    else if (t.kind != Token::Empty) xml_.fail("a value was expected");
  }

  // Opens a container value of `kind` (false when it is empty, as in <array/>).
  bool open(const char* kind) {
    Token t = xml_.tag();
    if (t.name != kind || (t.kind != Token::Start && t.kind != Token::Empty)) xml_.fail(std::string("a <") + kind + "> was expected");
    return t.kind == Token::Start;
  }

  XmlReader& xml() { return xml_; }

 private:
  XmlReader& xml_;
  const LibraryLimits& limits_;
};

// The fields of a track kept in the model: export key → model key.
const std::pair<const char*, const char*> kTrackText[] = {
    {"Name", "name"},       {"Artist", "artist"},        {"Album Artist", "albumArtist"}, {"Album", "album"},
    {"Genre", "genre"},     {"Composer", "composer"},    {"Kind", "kind"},                {"Track Type", "trackType"},
    {"Date Added", "dateAdded"}, {"Play Date UTC", "playDate"}, {"Persistent ID", "persistentId"}};
const std::pair<const char*, const char*> kTrackNumber[] = {
    {"Track Number", "trackNumber"}, {"Disc Number", "discNumber"}, {"Year", "year"}, {"Total Time", "durationMs"},
    {"Rating", "rating"},           {"Play Count", "playCount"},   {"Skip Count", "skipCount"}};

// Picks the model's fields out of a full track dict. Missing fields, empty texts and values of the
// wrong type are left out of the result rather than set to null. `key` is the track's key in the
// Tracks dict and serves as its id when the dict holds no integer "Track ID".
Json track_of(const Json& dict, const std::string& key) {
  Json t = Json::object();
  if (auto it = dict.find("Track ID"); it != dict.end() && it->is_number_integer()) t["id"] = *it;
  else t["id"] = key;
  for (const auto& [from, to] : kTrackText)
    if (auto it = dict.find(from); it != dict.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) t[to] = *it;
  for (const auto& [from, to] : kTrackNumber)
    if (auto it = dict.find(from); it != dict.end() && it->is_number()) t[to] = *it;
  if (auto it = dict.find("Loved"); it != dict.end() && it->is_boolean() && it->get<bool>()) t["loved"] = true;
  if (auto it = dict.find("Compilation"); it != dict.end() && it->is_boolean() && it->get<bool>()) t["compilation"] = true;
  if (auto it = dict.find("Location"); it != dict.end() && it->is_string()) {
    t["location"] = *it;
    // The path is added beside the original location, and only when the location is a file URL
    // that yields one; a web address leaves just "location".
    std::string path = location_to_path(it->get<std::string>());
    if (!path.empty()) t["path"] = path;
  }
  return t;
}

// One text form for both kinds of id, so that the integer 12 and the string "12" compare as equal.
std::string id_text(const Json& id) { return id.is_string() ? id.get<std::string>() : id.dump(); }

}  // namespace

std::string location_to_path(const std::string& location) {
  static const std::string scheme = "file://";
  if (location.size() <= scheme.size()) return {};
  for (std::size_t i = 0; i < scheme.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(location[i])) != scheme[i]) return {};
  std::string rest = location.substr(scheme.size());
  std::string host;
  if (!rest.empty() && rest[0] != '/') {
    auto slash = rest.find('/');
    host = rest.substr(0, slash);
    rest = slash == std::string::npos ? "" : rest.substr(slash);
  }
  std::string path;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    // Each escape is decoded once: "%2541" gives "%41", not "A". A '%' without two hexadecimal
    // digits after it stays as it is.
    if (c == '%' && i + 2 < rest.size() && std::isxdigit(static_cast<unsigned char>(rest[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(rest[i + 2]))) {
      c = static_cast<char>(std::stoi(rest.substr(i + 1, 2), nullptr, 16));
      i += 2;
    }
    // Checked after decoding, so "%00" and "%0A" are refused as well as the raw characters.
    if (c == '\0' || c == '\n' || c == '\r') return {};
    path += c;
  }
  if (path.empty() || path == "/") return {};
  // "/C:/Music/…" is a drive path; another host than localhost is a network share.
  if (path.size() >= 3 && path[0] == '/' && std::isalpha(static_cast<unsigned char>(path[1])) && path[2] == ':') path.erase(0, 1);
  if (!host.empty() && host != "localhost") path = "//" + host + path;
  return path;
}

Json read_library_export(const std::string& path, const sidecar::CancelToken* cancel, const LibraryLimits& limits) {
  // Opened without blocking (a FIFO named like an export must not hang the engine), then checked to
  // be a regular file.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw CommandError{"The library export could not be opened: " + path + ": " + std::strerror(errno) + "."};
  // Closes the file on every way out, including the exceptions thrown while parsing.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) throw CommandError{"The library export is not a file: " + path};
  if (static_cast<std::uint64_t>(st.st_size) > limits.max_file_bytes)
    throw CommandError{"The library export is larger than " + std::to_string(limits.max_file_bytes >> 30) + " GiB and is not read."};
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);

  // A byte-order mark of UTF-16 means an export this reader does not take; UTF-8's is skipped.
  unsigned char bom[3] = {0, 0, 0};
  // pread leaves the file position at 0, so a file without a mark is read from its first byte.
  ssize_t got = ::pread(fd, bom, 3, 0);
  if (got >= 2 && ((bom[0] == 0xFF && bom[1] == 0xFE) || (bom[0] == 0xFE && bom[1] == 0xFF)))
    throw CommandError{"The library export is written in UTF-16; export it again (File → Library → Export Library…) as XML."};
  if (got == 3 && bom[0] == 0xEF && bom[1] == 0xBB && bom[2] == 0xBF) ::lseek(fd, 3, SEEK_SET);

  XmlReader xml(fd, limits, cancel);
  PlistReader plist(xml, limits);
  Token root = xml.tag();
  if (root.kind != Token::Start || root.name != "plist") xml.fail("the file is not a property list (no <plist>)");
  if (!plist.open("dict")) xml.fail("the property list is empty");

  Json model = {{"tracks", Json::array()}, {"playlists", Json::array()}};
  std::size_t kept_bytes = 0;
  // Charges what goes into the model against max_model_bytes, measured as JSON text with one byte
  // for a separator. The charge is never taken back, so playlist entries dropped later still
  // count.
  auto keep = [&](std::size_t bytes) {
    kept_bytes += bytes;
    if (kept_bytes > limits.max_model_bytes)
      throw CommandError{"The library export is too large to migrate in one go: its tracks and playlists pass " +
                         std::to_string(limits.max_model_bytes >> 20) + " MiB. Export a smaller library or a single playlist."};
  };
  // An empty Tracks dict also counts as seen: an export without tracks is accepted, one without
  // the Tracks key is not.
  bool saw_tracks = false;
  // Used as a set of the ids kept, in the form id_text gives; the values carry no meaning.
  std::map<std::string, bool> track_ids;
  std::string k;
  while (plist.key(k)) {
    if (k == "Tracks") {
      saw_tracks = true;
      if (!plist.open("dict")) continue;
      std::string track_key;
      while (plist.key(track_key)) {
        Token t = xml.tag();
        // The full dict, with the fields the model does not keep, lives only for this turn of the
        // loop. Its depth is 2 because the top dict and the Tracks dict were opened by hand.
        Json dict = plist.value(t, 2);
        if (!dict.is_object()) xml.fail("track " + track_key + " is not a <dict>");
        Json track = track_of(dict, track_key);
        keep(sidecar::dump(track).size() + 1);
        track_ids[id_text(track["id"])] = true;
        model["tracks"].push_back(std::move(track));
      }
    } else if (k == "Playlists") {
      if (!plist.open("array")) continue;
      for (Token t = xml.tag(); !(t.kind == Token::End && t.name == "array"); t = xml.tag()) {
        if (t.kind == Token::Empty && t.name == "dict") continue;
        if (t.kind != Token::Start || t.name != "dict") xml.fail("a playlist is not a <dict>");
        Json list = {{"name", ""}, {"trackIds", Json::array()}};
        bool skip = false;
        std::string pk;
        while (plist.key(pk)) {
          if (pk == "Playlist Items") {
            if (!plist.open("array")) continue;
            for (Token item = xml.tag(); !(item.kind == Token::End && item.name == "array"); item = xml.tag()) {
              // Entries are read even when the playlist is already marked to be skipped, because
              // the reader has to get past them.
              Json entry = plist.value(item, 3);
              if (skip || !entry.is_object() || !entry.contains("Track ID")) continue;
              keep(entry["Track ID"].dump().size() + 1);
              list["trackIds"].push_back(entry["Track ID"]);
            }
            continue;
          }
          // The persistent id wins in either order: it overwrites an id already set, while
          // "Playlist ID" is taken only when there is none. The name is replaced only by a string,
          // which the size count after the loop relies on.
          Json v = plist.value(xml.tag(), 2);
          if (pk == "Name" && v.is_string()) list["name"] = v;
          else if ((pk == "Playlist Persistent ID" && v.is_string()) || (pk == "Playlist ID" && !list.contains("id"))) list["id"] = v;
          else if (pk == "Parent Persistent ID" && v.is_string()) list["parentId"] = v;
          // The whole library, the built-in kinds (music, films, podcasts…) and folders of playlists
          // are not playlists of the user's own.
          else if ((pk == "Master" || pk == "Folder") && v == true) skip = true;
          else if (pk == "Distinguished Kind") skip = true;
          else if (pk == "Smart Info" || pk == "Smart Criteria") list["smart"] = true;
        }
        // Decided only after the whole dict is read, since the keys that mark a playlist for
        // skipping may come at any place in it.
        if (skip) continue;
        // Without an id of its own a playlist gets its position among those kept, 1 for the first.
        if (!list.contains("id")) list["id"] = model["playlists"].size() + 1;
        keep(list["name"].get_ref<const std::string&>().size() + 64);
        model["playlists"].push_back(std::move(list));
      }
    } else if (k == "Music Folder") {
      Json v = plist.value(xml.tag(), 1);
      if (v.is_string()) model["musicFolder"] = v;
    } else {
      plist.skip(xml.tag());
    }
  }
  if (!saw_tracks) xml.fail("it has no Tracks");
  // Playlist entries that name no track of the export are dropped.
  for (auto& list : model["playlists"]) {
    // Done after the whole dict is read because Playlists may come before Tracks. Order and
    // repeated entries are preserved, and a playlist left with no entries stays in the model.
    Json ids = Json::array();
    for (const auto& id : list["trackIds"])
      if (track_ids.count(id_text(id))) ids.push_back(id);
    list["trackIds"] = std::move(ids);
  }
  model["trackCount"] = model["tracks"].size();
  model["playlistCount"] = model["playlists"].size();
  return model;
}

}  // namespace audio
