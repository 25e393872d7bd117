/*
 * Turns a music library export into conversion work and playlists through four commands.
 * parse_library_export gives the model, match_library_tracks pairs its tracks with files on disk,
 * plan_library_migration counts what a conversion would involve, and export_migration_playlists
 * writes M3U8 files once converted paths are known. No state is kept between commands: the caller
 * hands the model and the matches back in each payload, so their shape is checked again on entry.
 * Within one matching run, a lazily built title index and a cache of probed tags are shared by the
 * tracks.
 */
#include "audio/migration.hpp"

#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <optional>

#include "audio/audio_formats.hpp"
#include "audio/library_export.hpp"
#include "common/app_data.hpp"
#include "common/folder_walk.hpp"
#include "common/media_probe.hpp"
#include "host/text.hpp"

namespace audio {

namespace fs = std::filesystem;
using sidecar::CommandContext;
using sidecar::CommandError;
using sidecar::Json;
using sidecar::Payload;

namespace {

// These three labels go out as "confidence" in the matches. They also name the order in which
// match_track tries its steps, from the strongest evidence to the weakest.
constexpr const char* kExactPath = "Exact path";
constexpr const char* kMediaFolder = "Found in media folder";
constexpr const char* kTags = "Matched by tags";
constexpr std::size_t kLongestTail = 8;        // trailing path parts tried under a media folder
// A track with more namesakes than this is reported as unmatched before any of them is probed,
// which bounds the cost of common titles such as "Intro".
constexpr std::size_t kMostCandidates = 16;    // files probed for one track's tags
constexpr std::size_t kMostIndexedFiles = 400000;

// stat follows links, so a link to a regular file counts as a file, while folders, devices and
// dangling links do not.
bool is_file(const std::string& path) {
  struct stat st{};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Gives ids one text form for use as map keys: the number 42 and the string "42" both become 42,
// so a playlist entry finds its track whichever way the id was written.
std::string track_id_text(const Json& id) { return id.is_string() ? id.get<std::string>() : id.dump(); }

// A missing key, a null and a value of another type all read as an empty string. The commands
// below rely on this: the null inputFile of an unmatched track comes back as empty.
std::string text_of(const Json& object, const char* key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Letters and digits in lower case; other bytes of ASCII dropped (so "Don't Stop!" and "dont stop"
// compare equal).
std::string loose(const std::string& s) {
  // Bytes from 0x80 up are kept, so a title written wholly in a non-Latin script still gives a
  // usable key instead of an empty one.
  std::string out;
  for (unsigned char c : s)
    if (c >= 0x80 || std::isalnum(c)) out += static_cast<char>(std::tolower(c));
  return out;
}

// A file's title key: its name without the extension and without a leading track number ("01 ",
// "1-02 ", "03 - ").
std::string title_key(const fs::path& file) {
  // At most three leading digits are taken as a track number. "1999" stays whole because the
  // character after the third digit is not a separator.
  std::string stem = file.stem().string();
  std::size_t i = 0;
  while (i < stem.size() && i < 3 && std::isdigit(static_cast<unsigned char>(stem[i]))) ++i;
  // Disc and track form: for "1-02 Song" i moves from 1 to 4, past the "02", and the separator
  // loop below then skips the space, leaving "Song".
  if (i > 0 && i < stem.size() && stem[i] == '-') {
    std::size_t j = i + 1;
    while (j < stem.size() && j - i <= 3 && std::isdigit(static_cast<unsigned char>(stem[j]))) ++j;
    if (j > i + 1) i = j;
  }
  std::size_t k = i;
  while (k < stem.size() && (stem[k] == ' ' || stem[k] == '.' || stem[k] == '-' || stem[k] == '_')) ++k;
  // The number is cut only when a separator and some further text follow it, so a file named just
  // "7" keeps its key "7". A title that begins with a number loses it too: "99 Problems" is
  // indexed as "problems".
  if (i > 0 && k > i && k < stem.size()) stem = stem.substr(k);
  return loose(stem);
}

// The parts of an exported path, without a drive; nullopt when a part is "." or "..".
std::optional<std::vector<std::string>> path_parts(const std::string& path) {
  // Both slash kinds separate parts, and the loop runs one step past the end so that the last part
  // is flushed by the same branch. Refusing dot parts keeps a path built from these parts from
  // climbing out of the media folder it is appended to.
  std::vector<std::string> parts;
  std::string cur;
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/' || path[i] == '\\') {
      if (cur == "." || cur == "..") return std::nullopt;
      if (!cur.empty()) parts.push_back(cur);
      cur.clear();
    } else {
      cur += path[i];
    }
  }
  // "C:/Music/A/x.mp3" becomes Music, A, x.mp3, so an export made on Windows can be matched under
  // a local folder.
  if (!parts.empty() && parts[0].size() == 2 && parts[0][1] == ':') parts.erase(parts.begin());
  return parts;
}

// Media files under the media folders, by title key; walked once, when a track needs it.
class TitleIndex {
 public:
  // The folders are copied but the cancel token is only pointed to, so it must outlive the index.
  TitleIndex(const std::vector<std::string>& roots, const sidecar::CancelToken* cancel) : roots_(roots), cancel_(cancel) {}
  // The first call walks the folders. The returned pointer stays valid for the life of the index,
  // as the map does not change after that walk.
  const std::vector<std::string>* find(const std::string& key) {
    build();
    auto it = by_title_.find(key);
    return it == by_title_.end() ? nullptr : &it->second;
  }
  bool truncated() const { return truncated_; }

 private:
  void build() {
    if (built_) return;
    // Set before the walk, so the walk is attempted once at most.
    built_ = true;
    // Static, so the set is made once per process and the accept function below can use it without
    // a capture.
    static const std::set<std::string> extensions = input_extensions(input_group_ids(), std::nullopt);
    sidecar::WalkOptions o;
    o.max_files = kMostIndexedFiles;
    o.cancel = cancel_;
    o.accept = [](const std::string& ext) { return extensions.count(ext) != 0; };
    auto walked = sidecar::walk_paths(roots_, o);
    truncated_ = walked.truncated;
    // The key is worked out before push_back moves the path away; both use the same string.
    for (auto& f : walked.files) by_title_[title_key(f.path)].push_back(std::move(f.path));
  }
  std::vector<std::string> roots_;
  const sidecar::CancelToken* cancel_;
  bool built_ = false, truncated_ = false;
  std::map<std::string, std::vector<std::string>> by_title_;
};

struct FileTags {
  std::string title, artist, album_artist, album;
  // A negative length means unknown, and match_track then leaves the duration out of the
  // comparison.
  double seconds = -1;
};

// A file that cannot be probed gives empty tags and an unknown length. match_track needs an artist
// or a duration to agree, so such a file is never picked by tags, and one bad file does not end
// the run.
FileTags tags_of(const std::string& path) {
  FileTags t;
  Json probe;
  try {
    probe = sidecar::probe_media(path);
  } catch (const CommandError&) {
    return t;
  }
  auto take = [&](const Json& holder) {
    if (!holder.is_object() || !holder.contains("tags") || !holder["tags"].is_object()) return;
    for (const auto& [k, v] : holder["tags"].items()) {
      if (!v.is_string()) continue;
      std::string key = host::ascii_lower(k);
      std::string* slot = key == "title" ? &t.title : key == "artist" ? &t.artist : key == "album_artist" ? &t.album_artist : key == "album" ? &t.album : nullptr;
      // The first non-empty value wins. Container tags are taken before those of the audio
      // streams, so stream tags only fill gaps; Ogg files, for instance, carry their tags on the
      // stream.
      if (slot && slot->empty()) *slot = v.get<std::string>();
    }
  };
  take(probe["format"]);
  for (const auto& s : probe.value("streams", Json::array()))
    if (s.value("codec_type", "") == "audio") take(s);
  if (probe["format"].contains("duration")) t.seconds = std::strtod(probe["format"]["duration"].get<std::string>().c_str(), nullptr);
  return t;
}

// What a match of one track found.
struct Found {
  // An empty file means no match, and then only reason is set. With a match, reason stays empty.
  std::string file, confidence, reason;
};

// Tries the steps in order of trust and returns at the first hit. The index and the probed cache
// are touched only in the last step, so a library whose files are all found by path costs no
// folder walk and no probing.
Found match_track(const Json& track, const std::vector<std::string>& roots, TitleIndex& index, std::map<std::string, FileTags>& probed) {
  std::string path = text_of(track, "path");
  if (path.empty()) {
    // With no path, the location text tells two cases apart: nothing was recorded at all, or
    // something was recorded that is not a local file.
    if (text_of(track, "location").empty()) return {{}, {}, "No file location in the library (a stream or a cloud-only track)."};
    return {{}, {}, "Its library location is not a local file path."};
  }
  // 1. Where the library says it is.
  if (path[0] == '/' && is_file(path)) return {path, kExactPath, {}};
  if (roots.empty()) return {{}, {}, "Not found at its library path; add the folder that holds it as a media folder."};
  // 2. The same trailing folders under a media folder (the longest tail first, then the folders in order).
  if (auto parts = path_parts(path)) {
    // For /Users/a/Music/Band/Album/x.mp3 and the folder /mnt this tries
    // /mnt/Users/a/Music/Band/Album/x.mp3 first and /mnt/Album/x.mp3 last. It stops at two parts
    // because a bare file name says too little about which track it is; that also keeps the
    // unsigned k from wrapping when the path has fewer than two parts.
    for (std::size_t k = std::min(parts->size(), kLongestTail); k >= 2; --k)
      for (const auto& root : roots) {
        fs::path candidate = root;
        for (std::size_t i = parts->size() - k; i < parts->size(); ++i) candidate /= (*parts)[i];
        if (is_file(candidate.string())) return {candidate.string(), kMediaFolder, {}};
      }
  }
  // 3. A file under the media folders named like the track whose tags agree with the library.
  std::string name = text_of(track, "name");
  const std::vector<std::string>* candidates = name.empty() ? nullptr : index.find(loose(name));
  // Second try with the key of the exported file name. It helps when file and track name differ,
  // or when title_key dropped a number that belongs to the title: "99 Problems" is looked up as
  // "99problems" and misses, while its file name gives "problems" and hits.
  if (!candidates && !name.empty()) candidates = index.find(title_key(fs::path(path)));
  if (!candidates) return {{}, {}, "Not found at its library path or in the media folders."};
  if (candidates->size() > kMostCandidates)
    return {{}, {}, "More than " + std::to_string(kMostCandidates) + " files in the media folders are named like it."};
  std::string artist = loose(text_of(track, "artist")), album_artist = loose(text_of(track, "albumArtist")), album = loose(text_of(track, "album"));
  // The library counts milliseconds and the probe seconds; -1 marks an unknown length here as
  // well.
  double seconds = track.contains("durationMs") && track["durationMs"].is_number() ? track["durationMs"].get<double>() / 1000.0 : -1;
  int best = -1;
  std::vector<std::string> best_files;
  for (const auto& file : *candidates) {
    auto it = probed.find(file);
    // Several tracks can share candidates, so each file is probed once per run and its tags are
    // kept, including the empty tags of a file that failed.
    if (it == probed.end()) it = probed.emplace(file, tags_of(file)).first;
    const FileTags& t = it->second;
    // A file without a title tag passes, since its name has already matched. A title tag that is
    // present must agree.
    bool title_ok = t.title.empty() || loose(t.title) == loose(name);
    // Artist and album artist are compared crosswise, because library and file may hold the same
    // name in different fields. Empty library names are excluded first; otherwise they would equal
    // a file's missing tag and count as agreement.
    bool artist_ok = !artist.empty() && (loose(t.artist) == artist || loose(t.album_artist) == artist) ||
                     (!album_artist.empty() && (loose(t.album_artist) == album_artist || loose(t.artist) == album_artist));
    bool duration_ok = seconds > 0 && t.seconds > 0 && std::fabs(seconds - t.seconds) <= 2.0;
    bool album_ok = !album.empty() && loose(t.album) == album;
    // The album alone is not enough evidence; artist or duration has to agree.
    if (!title_ok || !(artist_ok || duration_ok)) continue;
    // The weights make artist outrank everything below it: artist alone scores 4, duration with
    // album only 3. The lowest accepted score is 2 and the highest 7.
    int score = (artist_ok ? 4 : 0) + (duration_ok ? 2 : 0) + (album_ok ? 1 : 0);
    if (score > best) {
      best = score;
      // A better score discards the earlier ties. Files with the same best score are collected,
      // and more than one of them is reported rather than guessed between.
      best_files = {file};
    } else if (score == best) {
      best_files.push_back(file);
    }
  }
  if (best_files.size() == 1) return {best_files[0], kTags, {}};
  if (best_files.size() > 1) {
    std::string list;
    for (std::size_t i = 0; i < best_files.size() && i < 3; ++i) list += (i ? "; " : "") + best_files[i];
    return {{}, {}, "Several files match its tags equally: " + list + (best_files.size() > 3 ? "; …" : "") + "."};
  }
  return {{}, {}, "Files named like it were found, but their tags do not match the library."};
}

// Checks just the outer shape; the callers test each track themselves and skip those that are not
// objects.
const Json& library_model(const Payload& p) {
  const Json& model = p.raw("model");
  if (!model.is_object() || !model.contains("tracks") || !model["tracks"].is_array())
    p.refuse("model", "a library model from parse_library_export");
  return model;
}

// The library-only fields of a track: what lives in the library's own database, not in the files.
const std::pair<const char*, bool> kLibraryOnly[] = {{"rating", true}, {"loved", false}, {"playCount", true},
                                                     {"skipCount", true}, {"dateAdded", false}, {"playDate", false}};

// Tells whether a field holds something worth reporting as lost: a rating or count of 0, loved set
// to false and an empty date do not count.
bool has_library_field(const Json& track, const char* key, bool positive_number) {
  if (!track.is_object() || !track.contains(key)) return false;
  const Json& v = track[key];
  if (positive_number) return v.is_number() && v.get<double>() > 0;
  return v.is_boolean() ? v.get<bool>() : v.is_string() && !v.get_ref<const std::string&>().empty();
}

// The length 3 is needed: without it the string would end at the NUL, and a NUL in a path would go
// unnoticed.
bool has_line_break(const std::string& s) { return s.find_first_of(std::string("\n\r\0", 3)) != std::string::npos; }

std::string one_line(std::string s) {
  for (auto& c : s)
    if (c == '\n' || c == '\r' || c == '\0') c = ' ';
  return s;
}

}  // namespace

std::string playlist_file_stem(const std::string& name, std::set<std::string>& taken) {
  std::string out;
  for (std::size_t i = 0; i < name.size();) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    // Sequence length from the lead byte; 0 marks a byte that cannot start a character, such as a
    // stray continuation byte.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool valid = len > 0 && i + len <= name.size();
    unsigned long cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; valid && k < len; ++k) {
      valid = (static_cast<unsigned char>(name[i + k]) & 0xC0) == 0x80;
      cp = (cp << 6) | (static_cast<unsigned char>(name[i + k]) & 0x3F);
    }
    // Refuses overlong forms, surrogates and values above U+10FFFF. The bytes C0 AF decode to
    // 0x2F, a slash, but that is below 0x80 for a two-byte form, so each byte becomes "_" instead.
    if (valid && len > 1)
      valid = (len == 2 && cp >= 0x80) || (len == 3 && cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF)) ||
              (len == 4 && cp >= 0x10000 && cp <= 0x10FFFF);
    if (!valid) {
      out += '_';
      // Steps over one byte, not the claimed length, so a valid character right after a broken
      // lead byte is kept.
      i += 1;
      continue;
    }
    if (len == 1 && (c < 0x20 || c == 0x7F || std::string("/\\:*?\"<>|").find(static_cast<char>(c)) != std::string::npos)) out += '_';
    else out.append(name, i, len);
    i += len;
  }
  auto trim = [](std::string& s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '.')) s.pop_back();
    std::size_t k = 0;
    while (k < s.size() && (s[k] == ' ' || s[k] == '.')) ++k;
    s.erase(0, k);
  };
  trim(out);
  if (out.size() > 100) {
    // Moves the cut back to the start of a character. With 40 three-byte characters (120 bytes),
    // byte 100 lies inside one, so the cut falls to 99 and 33 whole characters remain. Trimming
    // runs again because the cut can expose a space or dot at the end.
    std::size_t cut = 100;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out.resize(cut);
    trim(out);
  }
  if (out.empty()) out = "Playlist";
  // Windows reserves these names with an extension too, so the part before the first dot is
  // compared: "con.mix" becomes "_con.mix".
  std::string device = out.substr(0, out.find('.'));
  for (auto& ch : device) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  static const std::set<std::string> devices = {"CON", "PRN", "AUX", "NUL", "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7", "COM8", "COM9",
                                                "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};
  if (devices.count(device)) out = "_" + out;
  std::string base = out;
  // Numbers are added to base, not to the last attempt, so suffixes do not pile up. After "Mix",
  // the name "mix" gives "mix (2)".
  for (int n = 2; taken.count(host::ascii_lower(out)); ++n) out = base + " (" + std::to_string(n) + ")";
  taken.insert(host::ascii_lower(out));
  return out;
}

Json parse_library_export(const Json& payload, CommandContext& ctx) {
  Payload p(payload);
  std::string path = p.text("exportFilePath");
  while (!path.empty() && std::isspace(static_cast<unsigned char>(path.back()))) path.pop_back();
  while (!path.empty() && std::isspace(static_cast<unsigned char>(path.front()))) path.erase(0, 1);
  // Checked after trimming, so a path made of blanks alone is refused like an empty one.
  if (path.empty()) p.refuse("exportFilePath", "the path of a library export");
  return {{"model", read_library_export(path, &ctx.cancel_token())}};
}

Json match_library_tracks(const Json& payload, CommandContext& ctx) {
  Payload p(payload);
  const Json& model = library_model(p);
  std::vector<std::string> roots;
  Json warnings = Json::array();
  for (const auto& root : p.texts("mediaRoots", false)) {
    if (root.empty() || root[0] != '/') p.refuse("mediaRoots", "a list of absolute folder paths");
    // The error code form keeps an unreadable folder from throwing; it becomes a warning and the
    // other folders are still searched.
    std::error_code ec;
    if (fs::is_directory(root, ec)) roots.push_back(root);
    else warnings.push_back("Media folder not found: " + root);
  }
  TitleIndex index(roots, &ctx.cancel_token());
  std::map<std::string, FileTags> probed;
  Json matches = Json::array();
  std::size_t matched = 0;
  for (const auto& track : model["tracks"]) {
    if (ctx.cancelled()) throw CommandError{"Cancelled."};
    // Skipped entries get no match, so they appear in neither count: unmatchedCount is taken from
    // the matches, not from the model.
    if (!track.is_object()) continue;
    Found found = match_track(track, roots, index, probed);
    // The whole track travels with its match, because planning reads its library fields and the
    // playlist export reads its id.
    Json m = {{"track", track}, {"confidence", found.file.empty() ? "Unmatched" : found.confidence}};
    if (found.file.empty()) {
      m["inputFile"] = nullptr;
      m["unresolvedReason"] = found.reason;
    } else {
      m["inputFile"] = found.file;
      ++matched;
    }
    matches.push_back(std::move(m));
  }
  if (index.truncated())
    warnings.push_back("The media folders hold more than " + std::to_string(kMostIndexedFiles) + " audio files; only the first were searched by tags.");
  return {{"matches", matches}, {"matchedCount", matched}, {"unmatchedCount", matches.size() - matched}, {"warnings", warnings}};
}

// Counts only; no file is opened or written. Library fields are counted per matched track, but
// planned files and lossy conversions per distinct input: two rated tracks on the same file add 2
// to libraryOnlyCount and 1 to plannedCount.
Json plan_library_migration(const Json& payload, CommandContext&) {
  Payload p(payload);
  const Json& matches = p.raw("matches");
  if (!matches.is_array()) p.refuse("matches", "the list of matches from match_library_tracks");
  const OutputFormat* format = find_format(p.text("outputFormat"));
  if (!format) p.refuse("outputFormat", "an output format");
  std::set<std::string> planned;
  std::size_t unmatched = 0, library_only = 0, lossy_to_lossy = 0;
  Json fields = Json::object();
  // Every field starts at 0, so the answer lists them all and the increments below have a number
  // to read.
  for (const auto& [key, positive] : kLibraryOnly) fields[key] = 0;
  for (const auto& m : matches) {
    std::string input = text_of(m, "inputFile");
    if (input.empty()) {
      ++unmatched;
      continue;
    }
    bool carries = false;
    // The conditional yields a temporary, a copy of the track or null, which the reference keeps
    // alive for this pass.
    const Json& track = m.is_object() && m.contains("track") ? m["track"] : Json();
    for (const auto& [key, positive] : kLibraryOnly)
      if (has_library_field(track, key, positive)) {
        fields[key] = fields[key].get<int>() + 1;
        carries = true;
      }
    library_only += carries ? 1 : 0;
    // The insert has to come first: it runs for every matched input, and its result limits the
    // lossy check to the first sight of a file.
    if (planned.insert(input).second && format->lossy && is_lossy_extension(sidecar::lower_extension(input))) ++lossy_to_lossy;
  }
  return {{"plannedCount", planned.size()},
          {"outputFormat", format->id},
          {"unmatchedCount", unmatched},
          {"lossSummary", {{"libraryOnlyCount", library_only}, {"libraryOnlyFields", fields}, {"lossyToLossyCount", lossy_to_lossy}}}};
}

// Checks the payload and the folder before writing anything, then joins three sources: the
// playlists give track ids, the matches lead from id to source file, and outputByInputFile leads
// from source to converted file. Playlists written before a cancel or a failed write stay on disk.
Json export_migration_playlists(const Json& payload, CommandContext& ctx) {
  Payload p(payload);
  const Json& model = library_model(p);
  const Json& matches = p.raw("matches");
  if (!matches.is_array()) p.refuse("matches", "the list of matches from match_library_tracks");
  const Json& outputs = p.raw("outputByInputFile");
  if (!outputs.is_object()) p.refuse("outputByInputFile", "an object from source paths to converted paths");
  std::string dir_text = p.text("playlistOutputDir");
  bool artifacts = p.flag("writeLibraryArtifacts", false);
  fs::path dir = fs::path(dir_text).lexically_normal();
  std::error_code ec;
  if (!dir.is_absolute() || !fs::is_directory(dir, ec)) throw CommandError{"The playlist folder does not exist: " + dir_text};
  // Playlists go into a folder of their own inside the chosen one; a link there is not followed.
  fs::path folder = dir / "Playlists";
  auto st = fs::symlink_status(folder, ec);
  if (st.type() == fs::file_type::not_found) {
    // A false result without an error means the folder appeared in the meantime, which is
    // accepted.
    if (!fs::create_directory(folder, ec) && ec) throw CommandError{"Could not create " + folder.string() + ": " + ec.message()};
  } else if (st.type() != fs::file_type::directory) {
    throw CommandError{folder.string() + " exists and is not a folder; move it away and export again."};
  }

  // Holds pointers into the model, which must stay unchanged while they are used. If an id occurs
  // twice, the later track wins.
  std::map<std::string, const Json*> tracks;
  for (const auto& t : model["tracks"])
    if (t.is_object() && t.contains("id")) tracks[track_id_text(t["id"])] = &t;
  std::map<std::string, std::string> converted;  // track id → converted file
  for (const auto& m : matches) {
    std::string input = text_of(m, "inputFile");
    if (input.empty() || !m.contains("track") || !m["track"].is_object() || !m["track"].contains("id")) continue;
    std::string output = text_of(outputs, input.c_str());
    // A playlist entry is one line, so a path with a line break cannot be written; its track
    // counts as missing.
    if (!output.empty() && !has_line_break(output)) converted[track_id_text(m["track"]["id"])] = output;
  }
  // A converted file inside the chosen folder is named relative to the playlist (the folder can move).
  auto entry_path = [&](const std::string& output) {
    // With /out chosen, /out/Band/a.mp3 becomes ../Band/a.mp3, since the playlists sit one level
    // down in /out/Playlists. A file outside /out has a relative form starting with ".." and keeps
    // its full path.
    fs::path out = fs::path(output).lexically_normal();
    fs::path rel = out.lexically_relative(dir);
    if (out.is_absolute() && !rel.empty() && *rel.begin() != "..") return (fs::path("..") / rel).generic_string();
    return out.string();
  };

  std::set<std::string> taken;
  Json files = Json::array();
  std::size_t entries = 0, missing = 0, empty = 0;
  static const Json kNone = Json::array();
  const Json& playlists = model.contains("playlists") && model["playlists"].is_array() ? model["playlists"] : kNone;
  for (const auto& list : playlists) {
    if (ctx.cancelled()) throw CommandError{"Cancelled."};
    if (!list.is_object() || !list.contains("trackIds") || !list["trackIds"].is_array()) continue;
    std::string text = "#EXTM3U\n";
    std::size_t written = 0;
    for (const auto& id : list["trackIds"]) {
      std::string key = track_id_text(id);
      auto out = converted.find(key);
      auto track = tracks.find(key);
      if (out == converted.end() || track == tracks.end()) {
        ++missing;
        continue;
      }
      const Json& t = *track->second;
      // Whole seconds as #EXTINF expects, so 215400 ms gives 215; -1 is the usual mark for an
      // unknown length.
      long secs = t.contains("durationMs") && t["durationMs"].is_number() ? std::lround(t["durationMs"].get<double>() / 1000.0) : -1;
      std::string artist = text_of(t, "artist"), title = text_of(t, "name");
      text += "#EXTINF:" + std::to_string(secs) + "," + one_line(artist.empty() ? title : artist + " - " + title) + "\n";
      text += entry_path(out->second) + "\n";
      ++written;
    }
    if (written == 0) {
      ++empty;
      continue;
    }
    // Asked for only once the playlist has entries, so an empty one does not use up a name and
    // push a later namesake to " (2)".
    std::string stem = playlist_file_stem(text_of(list, "name"), taken);
    fs::path file = folder / (stem + ".m3u8");
    // A second check on the finished path: a stem containing a separator would give another parent
    // folder.
    if (file.parent_path() != folder) throw CommandError{"The playlist name " + stem + " does not make a plain file name."};
    if (auto error = sidecar::write_file_durably(file, text)) throw CommandError{"Could not write " + file.string() + ": " + *error};
    entries += written;
    files.push_back(file.string());
  }
  Json answer = {{"playlistDir", folder.string()}, {"playlistsWritten", files.size()}, {"files", files},
                 {"entriesWritten", entries}, {"entriesMissing", missing}, {"emptyPlaylists", empty}, {"artifacts", Json::array()}};
  if (artifacts) {
    // What the converted files cannot carry (ratings, play counts, dates) kept beside the playlists.
    Json rows = Json::array();
    // One row per converted track id, whether or not a playlist mentions it. Fields the track
    // lacks are left out rather than written as null.
    for (const auto& [id, output] : converted) {
      auto track = tracks.find(id);
      if (track == tracks.end()) continue;
      Json row = {{"outputFile", output}};
      for (const char* key : {"name", "artist", "albumArtist", "album", "rating", "loved", "playCount", "skipCount", "dateAdded", "playDate"})
        if (track->second->contains(key)) row[key] = (*track->second)[key];
      rows.push_back(std::move(row));
    }
    fs::path file = folder / "library-tracks.json";
    if (auto error = sidecar::write_file_durably(file, sidecar::dump(Json{{"version", 1}, {"tracks", rows}}) + "\n"))
      throw CommandError{"Could not write " + file.string() + ": " + *error};
    answer["artifacts"].push_back(file.string());
  }
  return answer;
}

}  // namespace audio
