// The audio sidecar's preset service (--presets): it reads one request line, does the work on the
// preset library (a JSON file in the user's application-data folder, replaced atomically) and writes
// one JSON reply line.
#include "audio/presets.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/app_data.hpp"
#include "common/protocol.hpp"

namespace audio {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

namespace {

// Handles one preset request per process run: run_preset_service reads a line, parses it, passes
// it to handle_request and wraps the result or the failure in a reply. The actions that accept a
// preset send it through validate_preset, which checks it against the table in operations() and
// returns the cleaned copy that is then answered, exported or stored. Problems found along the way
// are thrown as Failure and turned into an error reply in one place. Listing and saving hold
// LibraryLock while they use the library, and both export and save write through write_atomically.
constexpr std::size_t kMaxRequestLine = 1 << 20;

// One request line without its line end; nullopt at end of input or when it is too long.
std::optional<std::string> read_request_line() {
  auto r = sidecar::LineReader(0, kMaxRequestLine).next();
  if (r.status != sidecar::LineReader::Status::Line) return std::nullopt;
  return r.text;
}

// --- preset rules ------------------------------------------------------------------------------------

struct Failure {
  // Sent unchanged as the reply's "error" text, so it is worded for the user.
  std::string message;
};

// Maps each operation to its setting keys. validate_preset reads a list both as what is allowed
// and as what is required, apart from "workflow", so adding a key here makes presets without it
// fail validation.
const std::vector<std::pair<std::string, std::vector<std::string>>>& operations() {
  static const std::vector<std::string> audio_convert = {
      "outputFormats",      "outputQuality", "outputEncodingByFormat", "outputChannelMode",
      "loudnessNormalize",  "loudnessTargetLufs", "trimSilence",     "preserveStructure",
      "midiGain",           "selectedSoundfontId", "workflow"};
  static const std::vector<std::string> pictures = {"outputFormats", "advanced"};
  static const std::vector<std::string> video = {"outputTargets", "preserveStructure"};
  static const std::vector<std::pair<std::string, std::vector<std::string>>> table = {
      {"audio.convert", audio_convert},
      {"audio.compress", audio_convert},
      {"audio.rip",
       {"outputFormats", "playlistFormats", "folderTemplate", "fileTemplate", "embedArt", "secureRipMode",
        "dvdFolderTemplate"}},
      {"audio.metadata", {"opsConfig", "writeMode", "outputFormat", "oggCodec", "createBackup", "dryRun"}},
      {"audio.migrate", {"outputFormat"}},
      {"pictures.convert", pictures},
      {"pictures.compress", pictures},
      {"pictures.optimize-web", pictures},
      {"pictures.icons",
       {"targets", "tauriOpts", "androidOpts", "iosOpts", "webFaviconOpts", "webPwaOpts", "allowUpscale",
        "padColor"}},
      {"video.convert", video},
      {"video.compress", video},
      {"video.thumbnails", {"mode", "width", "count", "singleAtSeconds"}},
      {"video.clip", {"start", "end", "width", "fps", "format"}},
      {"video.streams", {"streamIndex"}},
      {"cleanup.discover", {"recursive", "maxFiles", "categories", "fileFilters"}},
      {"cleanup.rename", {"template"}},
      {"cleanup.loudness", {"target", "targetLufs", "reencode"}},
      {"cleanup.metadata", {"confidenceFloor"}},
      {"cleanup.pictures", {"layout"}},
  };
  return table;
}

// The pointer leads into the static table, so it stays valid for the whole run; null means the
// operation is unknown.
const std::vector<std::string>* operation_keys(const std::string& op) {
  // Must bind by reference: the address of a copied key list would dangle once the loop moved on.
  for (const auto& [name, keys] : operations())
    if (name == op) return &keys;
  return nullptr;
}

// Length in UTF-16 code units, as the page counts characters.
std::size_t utf16_length(const std::string& s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length of the sequence, and only four-byte sequences need a
    // surrogate pair. So "é" (C3 A9) advances two bytes and counts 1, while an emoji starting with
    // F0 advances four and counts 2.
    std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    n += len == 4 ? 2 : 1;
    i += len;
  }
  return n;
}

// Strips ASCII white space only: the space and codes 9 to 13. Text made up of nothing else comes
// back empty, which is how validate_preset detects a blank name.
std::string trim(const std::string& s) {
  auto is_space = [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  std::size_t b = 0, e = s.size();
  while (b < e && is_space(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && is_space(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

std::string lowered_key(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool ends_with(const std::string& s, const std::string& tail) {
  // The size test comes first because the subtraction would wrap around for a string shorter than
  // the tail.
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Compares without regard to case, so entries in the exact set must be written in lower case. The
// endings match as suffixes: "apiToken" is refused, "tokenCount" is not.
bool forbidden_key(const std::string& key) {
  std::string k = lowered_key(key);
  static const std::set<std::string> exact = {"__proto__", "constructor", "prototype", "sessionid", "planid",
                                              "inputfile", "outputfile", "sourceentries", "outputpath", "outputroot"};
  return exact.count(k) != 0 || ends_with(k, "token") || ends_with(k, "password") || ends_with(k, "secret");
}

Json normalize_settings(const Json& v, int depth) {
  // The settings object itself is depth 0, so values down to depth 16 pass and one at depth 17 is
  // refused. This also bounds the recursion.
  if (depth > 16) throw Failure{"Preset settings are too deeply nested."};
  if (v.is_null() || v.is_boolean() || v.is_string()) return v;
  if (v.is_number()) {
    if (v.is_number_float() && !std::isfinite(v.get<double>())) throw Failure{"Preset settings must contain finite JSON values."};
    return v;
  }
  if (v.is_array()) {
    if (v.size() > 256) throw Failure{"Preset settings must contain finite JSON values."};
    Json out = Json::array();
    for (const Json& e : v) out.push_back(normalize_settings(e, depth + 1));
    return out;
  }
  if (v.is_object()) {
    Json out = Json::object();
    for (auto it = v.begin(); it != v.end(); ++it) {
      // Tested at every level, since validate_preset compares only the top-level keys with the
      // operation's list.
      if (forbidden_key(it.key())) throw Failure{"Preset settings cannot contain " + it.key() + "."};
      out[it.key()] = normalize_settings(*it, depth + 1);
    }
    return out;
  }
  throw Failure{"Preset settings must contain finite JSON values."};
}

// The checks every stored or exported preset passes; answers the normalised preset.
Json validate_preset(const Json& p) {
  if (!p.is_object()) throw Failure{"Expected a preset object."};
  // Unknown fields are refused here and the checks below need each of these six, so a valid preset
  // has exactly this set.
  static const std::set<std::string> fields = {"id", "name", "description", "revision", "operation", "settings"};
  for (auto it = p.begin(); it != p.end(); ++it)
    if (fields.count(it.key()) == 0) throw Failure{"Unknown preset field: " + it.key() + "."};
  auto id = p.find("id");
  // The type is tested before get_ref, which throws on a value that is not a string. The limit
  // counts bytes, which equals characters for the ASCII letters, digits, "_" and "-" accepted
  // below.
  bool id_ok = id != p.end() && id->is_string() && !id->get_ref<const std::string&>().empty() &&
               id->get_ref<const std::string&>().size() <= 128;
  if (id_ok)
    for (char c : id->get_ref<const std::string&>())
      id_ok = id_ok && (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-');
  if (!id_ok) throw Failure{"Preset ID must be 1-128 letters, numbers, hyphens or underscores."};
  auto name = p.find("name");
  // The blank test uses the trimmed name, but the length is measured on the name as sent,
  // surrounding spaces included.
  if (name == p.end() || !name->is_string() || trim(name->get<std::string>()).empty() ||
      utf16_length(name->get<std::string>()) > 100)
    throw Failure{"Preset name must be 1-100 characters."};
  auto desc = p.find("description");
  if (desc == p.end() || !desc->is_string() || utf16_length(desc->get<std::string>()) > 1000)
    throw Failure{"Preset description must be at most 1000 characters."};
  auto rev = p.find("revision");
  // A whole number written as a float is accepted too: 1 and 2.0 pass, 0 and 2.5 do not. The value
  // is kept in the form it was sent.
  bool rev_ok = rev != p.end() && rev->is_number() &&
                (rev->is_number_integer() ? rev->get<std::int64_t>() >= 1
                                          : (std::isfinite(rev->get<double>()) && rev->get<double>() >= 1 &&
                                             std::floor(rev->get<double>()) == rev->get<double>()));
  if (!rev_ok) throw Failure{"Preset revision must be a positive integer."};
  auto op = p.find("operation");
  const std::vector<std::string>* keys = op != p.end() && op->is_string() ? operation_keys(op->get<std::string>()) : nullptr;
  if (keys == nullptr) throw Failure{"Unsupported preset operation."};
  auto settings = p.find("settings");
  if (settings == p.end() || !settings->is_object()) throw Failure{"Preset settings must be an object."};
  for (auto it = settings->begin(); it != settings->end(); ++it)
    if (std::find(keys->begin(), keys->end(), it.key()) == keys->end())
      throw Failure{"Preset contains settings unsupported by this operation."};
  // Together with the loop above, this makes the keys match the operation's list exactly, with
  // "workflow" optional where it is listed. A preset for "audio.migrate" must hold "outputFormat"
  // and nothing else.
  for (const auto& k : *keys)
    if (k != "workflow" && !settings->contains(k)) throw Failure{"Preset is missing operation settings."};
  Json out = {{"id", *id},
              {"name", trim(name->get<std::string>())},
              {"description", *desc},
              {"revision", *rev},
              {"operation", *op},
              {"settings", normalize_settings(*settings, 0)}};
  // Measured in bytes on the compact form of the normalised preset; the indented file on disk may
  // be larger.
  if (out.dump().size() > 65536) throw Failure{"Preset is larger than 64 KiB."};
  return out;
}

// --- the library file ---------------------------------------------------------------------------------

// <data>/<namespace>/presets/library.json, the application-data folder the page names.
fs::path library_path() {
  auto root = sidecar::app_data_dir();
  if (!root) throw Failure{"The application data folder is not available."};
  return *root / "presets" / "library.json";
}

// Holds an advisory lock on the library's lock file for the life of the service.
class LibraryLock {
 public:
  explicit LibraryLock(const fs::path& library) {
    std::error_code ec;
    // The lock file sits beside the library, so its folder has to exist before the open, even on
    // first use.
    fs::create_directories(library.parent_path(), ec);
    // A separate file is locked because each save renames a new file over library.json; a lock on
    // the library itself would stay with the replaced file.
    fd_ = ::open((library.string() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~LibraryLock() {
    // Closing the descriptor releases the lock, which happens when handle_request returns or
    // throws.
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  int fd_ = -1;
};

Json read_library(const fs::path& path) {
  std::error_code ec;
  // No file yet means an empty library, so the first save can create it.
  if (!fs::exists(path, ec)) return Json::array();
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) throw Failure{"The preset library could not be read."};
  std::string text;
  char buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  std::fclose(f);
  // With exceptions turned off, bad syntax yields a discarded value, so it ends in the same
  // failure as a document of the wrong shape.
  Json doc = Json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object() || !doc.contains("presets") || !doc["presets"].is_array())
    throw Failure{"The preset library is damaged and was left unchanged: " + path.string()};
  return doc["presets"];
}

// Writes `text` to `path` through a temporary file in the same folder and a rename.
void write_atomically(const fs::path& path, const std::string& text) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  // The temporary file must share the target's folder, because rename is atomic only within one
  // file system. For library.json the template is ".library.json.XXXXXX".
  std::string tmpl = (path.parent_path() / ("." + path.filename().string() + ".XXXXXX")).string();
  // mkstemp writes the chosen name over the X characters, so it needs a writable, zero-terminated
  // buffer.
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  int fd = ::mkstemp(name.data());
  if (fd < 0) throw Failure{"The preset file could not be written: " + path.string()};
  std::size_t done = 0;
  bool ok = true;
  // write may take only part of the text, so the loop continues from done. An interrupted call is
  // repeated; a result of zero counts as failure, so the loop cannot spin.
  while (ok && done < text.size()) {
    ssize_t w = ::write(fd, text.data() + done, text.size() - done);
    if (w < 0 && errno == EINTR) continue;
    ok = w > 0;
    if (ok) done += static_cast<std::size_t>(w);
  }
  // The contents must reach the disk before the rename, or a crash could leave the final name on
  // an incomplete file.
  ok = ok && ::fsync(fd) == 0;
  // close stands on the left so that it runs even after an earlier step failed.
  ok = (::close(fd) == 0) && ok;
  // The rename is tried only if everything before it succeeded. On failure the temporary file is
  // removed and the existing target keeps its contents.
  if (!ok || std::rename(name.data(), path.c_str()) != 0) {
    ::unlink(name.data());
    throw Failure{"The preset file could not be written: " + path.string()};
  }
  // Syncing the folder makes the rename itself durable. Errors are not reported here, as the new
  // file is already in place.
  int dir = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

// Builds the same document for the library and for an export, which is a library with one preset.
// The ordered type keeps "kind" and "schemaVersion" ahead of the presets.
std::string preset_file_text(const Json& presets) {
  OrderedJson doc;
  doc["kind"] = "vorn-suite-presets";
  doc["schemaVersion"] = 1;
  doc["presets"] = presets;
  return doc.dump(2) + "\n";
}

// --- the preset service ---------------------------------------------------------------------------

Json handle_request(const Json& request) {
  if (!request.is_object() || !request.contains("action") || !request["action"].is_string())
    throw Failure{"Invalid preset request."};
  const std::string action = request["action"].get<std::string>();
  if (action == "schema") {
    Json ops = Json::object();
    for (const auto& [name, keys] : operations()) ops[name] = keys;
    return {{"kind", "vorn-suite-presets"}, {"schemaVersion", 1}, {"operations", ops}};
  }
  // A missing preset becomes null here, which validate_preset refuses as not being an object.
  if (action == "validate") return {{"preset", validate_preset(request.value("preset", Json()))}};
  if (action == "export") {
    auto path = request.find("filePath");
    // The empty test must precede front(), which is undefined on an empty string.
    if (path == request.end() || !path->is_string() || path->get_ref<const std::string&>().empty() ||
        path->get_ref<const std::string&>().front() != '/')
      throw Failure{"Export needs an absolute file path."};
    Json preset = validate_preset(request.value("preset", Json()));
    write_atomically(path->get<std::string>(), preset_file_text(Json::array({preset})));
    return {{"exported", true}};
  }
  fs::path library = library_path();
  // Taken before the library is read and held until after the write, so two services saving at
  // once cannot both start from the same old list and lose one change.
  LibraryLock lock(library);
  // Entries are returned as stored, without passing through validate_preset again.
  if (action == "list") return {{"presets", read_library(library)}};
  if (action == "save") {
    Json preset = validate_preset(request.value("preset", Json()));
    Json presets = read_library(library);  // a damaged library stops the save before anything is written
    bool replaced = false;
    for (Json& p : presets) {
      // The object test guards value(), which throws on other types. There is no early exit, so
      // every entry sharing the ID is replaced.
      if (p.is_object() && p.value("id", Json()) == preset["id"]) {
        p = preset;
        replaced = true;
      }
    }
    if (!replaced) presets.push_back(preset);
    write_atomically(library, preset_file_text(presets));
    return {{"preset", preset}};
  }
  throw Failure{"Unsupported preset action."};
}

}  // namespace

int run_preset_service() {
  auto line = read_request_line();
  OrderedJson reply;
  try {
    if (!line) throw Failure{"No preset request received."};
    Json request = Json::parse(*line, nullptr, false);
    if (request.is_discarded()) throw Failure{"Invalid preset request."};
    Json data = handle_request(request);
    reply["ok"] = true;
    reply["data"] = data;
  } catch (const Failure& f) {
    // Starts from an empty reply so that nothing set before the exception remains beside the
    // error.
    reply = OrderedJson();
    reply["ok"] = false;
    reply["error"] = f.message;
  } catch (const std::exception& e) {
    reply = OrderedJson();
    reply["ok"] = false;
    reply["error"] = std::string("Preset service error: ") + e.what();
  }
  sidecar::LineWriter(1).write(reply);
  // The exit code is 0 for failed requests as well; the caller learns the outcome from "ok" in the
  // reply.
  return 0;
}


}  // namespace audio
