/*
 * Turns rows of an audio file name and its tags into a CSV or JSON list on disk, and reads such a
 * list back into rows. The two directions mirror each other: the export quotes cells so that the
 * CSV parser here recovers them, and both formats are brought to one common row shape on import
 * before any row is checked. A list that cannot be read or parsed as a whole ends in a
 * CommandError, while a single bad row or column is only left out with a warning. Nothing here
 * opens the audio files; the import only checks that they exist and have an accepted extension.
 */
#include "audio/tags/tag_lists.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "audio/audio_formats.hpp"
#include "common/app_data.hpp"
#include "common/folder_walk.hpp"
#include "common/path_tokens.hpp"
#include "host/text.hpp"

namespace fs = std::filesystem;

namespace audio::tags {

using sidecar::CommandError;
using sidecar::Json;
using sidecar::Payload;

namespace {

// 64u << 20 is 67,108,864 bytes; a list of exactly that size still passes, since the check uses
// ">".
constexpr std::uintmax_t kMaxListBytes = 64u << 20;
constexpr std::size_t kMaxRows = 200000;

// Quotes a cell only when it holds a comma, quote or line break, and doubles inner quotes: a "b"
// becomes "a ""b""".
std::string csv_cell(const std::string& s) {
  if (s.find_first_of(",\"\r\n") == std::string::npos) return s;
  std::string out = "\"";
  for (char c : s) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

// RFC 4180 records; throws on an unterminated quote.
std::vector<std::vector<std::string>> parse_csv(const std::string& text) {
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> row;
  std::string cell;
  // `any` records that the current line held something, even if its cells are empty: a blank line
  // yields no row, but a line of just "" yields a row with one empty cell.
  bool quoted = false, any = false;
  // Skips a UTF-8 byte order mark, which would otherwise stick to the first header name and keep
  // "path" from matching.
  std::size_t i = text.rfind("\xEF\xBB\xBF", 0) == 0 ? 3 : 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (quoted) {
      // The doubled quote has to be tested before the single one, or the first of the pair would
      // close the cell.
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
        cell += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        cell += c;
      }
      continue;
    }
    if (c == '"') {
      quoted = true;
      any = true;
    } else if (c == ',') {
      row.push_back(std::move(cell));
      cell.clear();
      any = true;
    } else if (c == '\n' || c == '\r') {
      // CR LF counts as one line end; a lone CR or LF ends a record too.
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      if (any || !cell.empty()) {
        row.push_back(std::move(cell));
        rows.push_back(std::move(row));
      }
      // The row and cell may have been moved from, so clearing puts them back into a known empty
      // state.
      row.clear();
      cell.clear();
      any = false;
    } else {
      cell += c;
      any = true;
    }
  }
  if (quoted) throw CommandError{"The CSV tag list ends inside a quoted value."};
  // Keeps a last record that has no line end after it.
  if (any || !cell.empty()) {
    row.push_back(std::move(cell));
    rows.push_back(std::move(row));
  }
  return rows;
}

bool is_field_name(const std::string& f) {
  return !f.empty() && f.size() <= 64 && f.find_first_of("=\r\n\t\"") == std::string::npos;
}

// The file a list row names, or the reason it is dropped.
std::string resolve_row_path(const std::string& raw, const fs::path& list_folder, std::string& why) {
  // Each refusal uses the comma operator: it sets `why` first and then returns the empty string
  // that the caller takes as "dropped".
  if (raw.empty()) return why = "a row names no file", "";
  if (raw.find('\0') != std::string::npos) return why = "a file name holds a NUL character", "";
  if (raw.size() >= 2 && std::isalpha(static_cast<unsigned char>(raw[0])) && raw[1] == ':')
    return why = raw + " has a drive prefix, which names no file here", "";
  if (raw.find('\\') != std::string::npos) return why = raw + " holds a backslash, which names no file here", "";
  fs::path p(raw);
  // Compares whole path components, so "a..b.flac" passes while "x/../b.flac" does not, in
  // absolute paths as well.
  for (const auto& part : p)
    if (part == "..") return why = raw + " steps out of its folder with \"..\"", "";
  fs::path full = p.is_absolute() ? p : list_folder / p;
  struct stat st {};
  // stat follows symbolic links, so a link to a regular file is accepted, under the link's own
  // name.
  if (::stat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return why = full.string() + " is not an existing file", "";
  static const std::set<std::string> accepted =
      input_extensions({"wav", "aiff", "flac", "mp3", "m4a", "ogg", "wma"}, std::nullopt);
  if (!accepted.count(sidecar::lower_extension(full.string()))) return why = full.string() + " is not an audio file with tags", "";
  return full.lexically_normal().string();
}

}  // namespace

Json export_tags(const Json& payload) {
  Payload p(payload);
  std::string format = p.choice("format", {"csv", "json"}, "csv");
  fs::path out = p.text("outputFile");
  if (!out.is_absolute()) p.refuse("outputFile", "an absolute path");
  const Json& rows = p.raw("rows");
  if (!rows.is_array()) p.refuse("rows", "a list of tag rows");
  std::string text;
  if (format == "json") {
    Json list = Json::array();
    for (const auto& r : rows) {
      if (!r.is_object()) continue;
      Json tags = Json::object();
      // A named copy, because items() only refers to the object it walks and a temporary would be
      // gone before the loop body ran.
      const Json given = r.value("tags", Json::object());
      for (const auto& [k, v] : given.items())
        if (v.is_string()) tags[k] = v;
      list.push_back(Json{{"inputFile", r.value("inputFile", "")}, {"tags", tags}});
    }
    // A name that is not UTF-8 is written as its token, which an import reads back as the name.
    text = sidecar::tokens_out(Json{{"version", 1}, {"rows", list}}).dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
  } else {
    // The columns are the sorted union of the fields of all rows: one row with title and one with
    // artist give the header path,artist,title. A row without a field gets an empty cell there,
    // which an import reads as an empty value.
    std::set<std::string> fields;
    for (const auto& r : rows)
      if (r.is_object() && r.contains("tags") && r["tags"].is_object())
        for (const auto& [k, v] : r["tags"].items()) fields.insert(k);
    text = "path";
    for (const auto& f : fields) text += "," + csv_cell(f);
    text += "\r\n";
    for (const auto& r : rows) {
      if (!r.is_object()) continue;
      text += csv_cell(r.value("inputFile", ""));
      Json tags = r.value("tags", Json::object());
      for (const auto& f : fields) text += "," + csv_cell(tags.contains(f) && tags[f].is_string() ? tags[f].get<std::string>() : "");
      text += "\r\n";
    }
  }
  if (auto e = sidecar::write_file_durably(out, text)) throw CommandError{"Could not write " + out.string() + ": " + *e};
  std::size_t count = 0;
  // Counts the same rows that were written, as both branches skip entries that are not objects.
  for (const auto& r : rows) count += r.is_object();
  return Json{{"count", count}, {"outputFile", out.string()}};
}

Json import_tags(const Json& payload) {
  Payload p(payload);
  fs::path in_file = p.text("inputFile");
  std::string format = p.choice("format", {"csv", "json"}, "csv");
  std::error_code ec;
  auto size = fs::file_size(in_file, ec);
  if (ec || !fs::is_regular_file(in_file, ec)) throw CommandError{"The tag list " + in_file.string() + " could not be read."};
  // Checked before reading, so an oversized list is never loaded into memory.
  if (size > kMaxListBytes) throw CommandError{"The tag list " + in_file.string() + " is larger than 64 MiB."};
  std::ifstream in(in_file, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Relative names in the list are resolved against the list's own folder, not the working
  // directory.
  fs::path folder = fs::absolute(in_file).parent_path();

  std::vector<std::pair<std::string, std::map<std::string, std::string>>> raw_rows;
  if (format == "json") {
    Json j = sidecar::from_stored_text(text);
    if (j.is_discarded()) throw CommandError{"The JSON tag list " + in_file.string() + " is not valid JSON."};
    // Accepts a bare array or an object with "rows". The conditional yields a temporary, which the
    // const reference keeps alive.
    const Json& list = j.is_array() ? j : j.value("rows", Json());
    if (!list.is_array()) throw CommandError{"The JSON tag list " + in_file.string() + " holds no list of rows."};
    for (const auto& r : list) {
      if (!r.is_object()) continue;
      std::map<std::string, std::string> tags;
      const Json given = r.value("tags", Json::object());
      for (const auto& [k, v] : given.items())
        if (v.is_string()) tags[k] = v.get<std::string>();
      raw_rows.emplace_back(r.value("inputFile", r.value("path", "")), std::move(tags));
    }
  } else {
    auto records = parse_csv(text);
    if (records.empty()) throw CommandError{"The CSV tag list " + in_file.string() + " is empty."};
    const auto& header = records[0];
    int path_col = -1;
    // The match ignores case, and the last matching column wins.
    for (std::size_t c = 0; c < header.size(); ++c)
      if (host::ascii_lower(header[c]) == "path" || host::ascii_lower(header[c]) == "inputfile" || host::ascii_lower(header[c]) == "file") path_col = static_cast<int>(c);
    if (path_col < 0) throw CommandError{"The CSV tag list " + in_file.string() + " has no \"path\" column."};
    for (std::size_t r = 1; r < records.size(); ++r) {
      std::map<std::string, std::string> tags;
      // Stops at the shorter of header and record: missing cells add no tag and surplus cells are
      // ignored.
      for (std::size_t c = 0; c < header.size() && c < records[r].size(); ++c)
        if (static_cast<int>(c) != path_col) tags[header[c]] = records[r][c];
      raw_rows.emplace_back(static_cast<std::size_t>(path_col) < records[r].size() ? records[r][path_col] : "", std::move(tags));
    }
  }
  if (raw_rows.size() > kMaxRows) throw CommandError{"The tag list holds more than " + std::to_string(kMaxRows) + " rows."};

  Json rows = Json::array(), warnings = Json::array();
  for (auto& [raw, tags] : raw_rows) {
    std::string why;
    std::string path = resolve_row_path(raw, folder, why);
    if (path.empty()) {
      // Both kinds of warning share one limit of 100; past it, rows and columns are still skipped,
      // but silently.
      if (warnings.size() < 100) warnings.push_back("Skipped a row: " + why + ".");
      continue;
    }
    Json t = Json::object();
    for (const auto& [k, v] : tags) {
      // Names differing only in case fall together here. The map yields upper case first, so with
      // "Title" and "title" the value of "title" stays.
      std::string f = host::ascii_lower(k);
      if (!is_field_name(f)) {
        if (warnings.size() < 100) warnings.push_back("Skipped the column \"" + k + "\": it is not a tag name.");
        continue;
      }
      t[f] = v;
    }
    rows.push_back(Json{{"inputFile", path}, {"tags", t}});
  }
  return Json{{"rows", rows}, {"warnings", warnings}};
}

}  // namespace audio::tags
