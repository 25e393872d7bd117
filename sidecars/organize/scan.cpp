#include "organize/scan.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <tuple>
#include <unordered_map>

#include "common/media_probe.hpp"
#include "common/regular_file.hpp"
#include "common/worker_pool.hpp"
#include "host/text.hpp"
#include "organize/audio_measure.hpp"
#include "organize/blank_video.hpp"
#include "organize/catalog.hpp"
#include "organize/journal.hpp"
#include "organize/keeper.hpp"
#include "organize/saved_copies.hpp"
#include "organize/near_duplicates.hpp"
#include "vorn_generated/formats.hpp"

namespace organize {

using sidecar::CommandError;
using sidecar::Json;

namespace {

const std::set<std::string> kDocument = {"pdf", "doc", "docx", "xls", "xlsx", "ppt", "pptx", "txt", "rtf",
                                         "odt", "ods", "odp", "csv", "tsv", "md", "markdown", "epub", "mobi",
                                         "azw", "azw3", "pages", "numbers", "key", "html", "htm", "xml",
                                         "json", "yaml", "yml", "log", "nfo", "srt", "vtt", "ass", "ssa", "cue"};
const std::set<std::string> kArchive = {"zip", "rar", "7z", "tar", "gz", "tgz", "bz2", "xz", "iso", "dmg", "cab", "img"};

struct Categories {
  bool dedupe = false, junk = false, loudness = false, trim = false, metadata = false;
};

std::string name_of(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string parent_name(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos || slash == 0) return {};
  return name_of(path.substr(0, slash));
}

std::string stem_of(const std::string& path) {
  std::string name = name_of(path);
  auto dot = name.find_last_of('.');
  return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

// Spaces at the ends and runs of spaces squeezed to one.
std::string tidy(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == ' ' && (out.empty() || out.back() == ' ')) continue;
    out += c;
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// The files of one thumbnail cache offered as junk, at most.
constexpr std::size_t kMaxCacheFiles = 100000;

double round_to(double v, double step) {
  double per = std::round(1 / step);
  return std::round(v * per) / per;
}

// How long an unfinished or temporary file must have been left alone before it is offered as junk.
constexpr std::int64_t kUnfinishedAgeMs = 24LL * 3600 * 1000;

// One junk finding for a file as the answer's text of it, or nothing.
std::string junk_of(const sidecar::WalkedFile& f, const std::string& kind, const Json* probe, const AudioMeasure* audio,
                    const BlankFrames* frames) {
  std::string name = host::ascii_lower(name_of(f.path));
  std::string ext = sidecar::lower_extension(f.path);
  double confidence = 0;
  std::vector<std::string> reasons;
  std::string detail;
  auto flag = [&](double c, const std::string& why) {
    confidence = std::max(confidence, c);
    reasons.push_back(why);
  };
  if (is_system_file(f.path))
    flag(0.95, "system thumbnail or folder settings file");
  else if (name.rfind("._", 0) == 0 && f.size <= 4096)
    flag(0.9, "resource-fork companion file");
  else if (name.rfind("~$", 0) == 0)
    flag(0.85, "office lock file");
  else if (ext == "tmp" || ext == "temp" || ext == "part" || ext == "crdownload" || ext == "partial" || is_temp_name(name_of(f.path))) {
    // One written in the last day may still be being written (a download, a copy): it is not offered,
    // not even as an empty file.
    if (now_ms() - f.mtime_ns / 1000000 < kUnfinishedAgeMs) return {};
    flag(0.75, "unfinished or temporary file");
  }
  else if (ext == "bak" || (!name.empty() && name.back() == '~'))
    flag(0.45, "backup copy");
  if (f.size == 0) flag(0.9, "empty file");
  if (f.size > 0 && probe && probe->contains("error") && (kind == "audio" || kind == "video" || kind == "image")) {
    flag(0.7, "unreadable or damaged media");
    detail = (*probe)["error"];
  } else if (probe && !probe->contains("error")) {
    double duration = probe->value("duration", 0.0);
    if (kind == "image") {
      int w = probe->value("width", 0), h = probe->value("height", 0);
      if (w > 0 && h > 0 && w * h <= 32 * 32) {
        flag(0.6, "tiny image");
        detail = std::to_string(w) + "×" + std::to_string(h) + " pixels";
      }
    } else if (kind == "audio" && probe->value("audio", false) && duration > 0 && duration < 1.0) {
      flag(0.55, "very short audio");
      char text[48];
      std::snprintf(text, sizeof text, "%.2f s long", duration);
      detail = text;
    } else if (kind == "video" && !probe->value("video", false)) {
      flag(0.5, "video file without a picture");
    } else if (kind == "video" && frames && frames->blank) {
      flag(0.8, "blank-frame video");
      detail = frames->brightness <= 24 ? "Every frame looked at is black." : "Every frame looked at is one flat colour.";
    }
  }
  if (audio && audio->error.empty() && kind == "audio") {
    double duration = audio->duration.value_or(0);
    bool silent = (duration > 0 && audio->leading && *audio->leading >= duration - 0.05) ||
                  (duration >= 1.0 && (!audio->integrated || *audio->integrated <= -69.9));
    if (silent) flag(0.85, "silent audio");
  }
  if (reasons.empty()) return {};
  // Written as the page reads it (one of these can be made for every file of a library), with when the
  // file last changed as the review saw it: an apply leaves a file changed since alone.
  std::string out = "{";
  if (f.changed_ns != 0) {
    out += "\"changedNs\":";
    out += std::to_string(f.changed_ns);
    out += ',';
  }
  out += "\"confidence\":";
  sidecar::encode_number(out, round_to(confidence, 0.01));
  if (!detail.empty()) {
    out += ",\"detail\":";
    sidecar::encode_string(out, detail);
  }
  out += ",\"kind\":";
  sidecar::encode_string(out, kind);
  out += ",\"path\":";
  sidecar::encode_string(out, f.path);
  out += ",\"reasons\":[";
  for (std::size_t k = 0; k < reasons.size(); ++k) {
    if (k > 0) out += ',';
    sidecar::encode_string(out, reasons[k]);
  }
  out += "],\"sizeBytes\":";
  out += std::to_string(f.size);
  out += '}';
  return out;
}

Json loudness_of(const std::string& path, const AudioMeasure& m) {
  auto rounded = [](const std::optional<double>& v) { return v ? Json(round_to(*v, 0.1)) : Json(); };
  bool silent = m.error.empty() && (!m.integrated || *m.integrated <= -69.9);
  Json row = {{"path", path},
              {"integratedLufs", silent ? Json() : rounded(m.integrated)},
              {"loudnessRangeLu", silent ? Json() : rounded(m.range)},
              {"truePeakDbtp", silent ? Json() : rounded(m.true_peak)}};
  if (!m.error.empty()) row["error"] = m.error;
  else if (silent && m.duration.value_or(0) < 1.0) row["error"] = "Too short to measure loudness.";
  else if (silent) row["error"] = "Silent: there is no loudness to measure.";
  else if (m.true_peak && *m.true_peak > -1) row["note"] = "Peaks above -1 dBTP";
  return row;
}

Json trim_of(const std::string& path, const AudioMeasure& m) {
  Json row = {{"path", path}, {"leadingSec", nullptr}, {"trailingSec", nullptr}, {"shouldTrim", false}};
  if (!m.error.empty()) {
    row["error"] = m.error;
    return row;
  }
  double lead = m.leading.value_or(0), trail = m.trailing.value_or(0), duration = m.duration.value_or(0);
  row["leadingSec"] = round_to(lead, 0.01);
  row["trailingSec"] = round_to(trail, 0.01);
  if (duration > 0 && lead >= duration - 0.05) {
    row["note"] = "Silent from start to end; nothing would be left.";
  } else if (lead >= kSilenceMinSec || trail >= kSilenceMinSec) {
    row["shouldTrim"] = true;
  }
  return row;
}

// A scan's writes to the catalog, made on a thread of their own one after another once `after` is
// done (the scan's rows, written when its findings are made: the processors are the scan's until then,
// and its answer does not wait for the writes). A write that fails ends the chain; wait() gives its
// failure (and a future of std::async waits for its thread when it goes, also when the scan fails first).
class Writes {
 public:
  explicit Writes(std::shared_future<void> after) : go_(std::move(after)) {}
  void then(std::function<void()> write) {
    last_ = std::async(std::launch::async, [go = go_, before = std::move(last_), write = std::move(write)]() mutable {
      if (before.valid()) before.get();
      else go.wait();
      write();
    });
  }
  void wait() {
    if (last_.valid()) last_.get();
  }

 private:
  std::shared_future<void> go_;
  std::future<void> last_;
};

// Gives the go once, at the latest when it goes.
class Go {
 public:
  explicit Go(std::shared_ptr<std::promise<void>> go) : go_(std::move(go)) {}
  Go(const Go&) = delete;
  Go& operator=(const Go&) = delete;
  ~Go() { now(); }
  void now() {
    if (go_) go_->set_value();
    go_.reset();
  }
  // Hands the go over to whoever gives it later.
  std::shared_ptr<std::promise<void>> release() { return std::move(go_); }

 private:
  std::shared_ptr<std::promise<void>> go_;
};

// The files of one size and quick hash that are more than one file (not second names of one).
bool several_files(const std::vector<const Catalog::IndexedFile*>& group) {
  std::set<std::pair<std::uint64_t, std::uint64_t>> ids;
  for (const auto* f : group) ids.insert({f->file.device, f->file.inode});
  return ids.size() > 1;
}

}  // namespace

bool is_system_file(const std::string& path) {
  const std::string name = host::ascii_lower(name_of(path));
  return name == "thumbs.db" || name == "ehthumbs.db" || name == "desktop.ini" || name == ".ds_store" || name == ".directory" ||
         name == "icon\r";
}

bool looks_like_copy(const std::string& path) {
  static const std::regex copy(R"(( \(\d+\)|[ _-]copy( \d+)?|copy of )$)", std::regex::icase);
  return std::regex_search(stem_of(path), copy) || host::ascii_lower(name_of(path)).rfind("copy of ", 0) == 0;
}

std::string file_kind(const std::string& path) {
  // Audio, pictures and video are what the formats vocabulary says (every extension a module takes in
  // or the preview shows), looked up once; documents and archives are the catalog's own.
  static const std::unordered_map<std::string, std::string> media = [] {
    std::unordered_map<std::string, std::string> m;
    auto note = [&](vorn::formats::Names names) {
      for (auto e : names)
        if (auto kind = vorn::formats::media_kind_of(e); !kind.empty()) m.emplace(e, kind);
    };
    for (const auto& module : vorn::formats::modules()) note(module.extensions);
    const auto& p = vorn::formats::preview();
    for (auto names : {p.audio, p.video, p.image}) note(names);
    return m;
  }();
  std::string ext = sidecar::lower_extension(path);
  if (auto it = media.find(ext); it != media.end()) return it->second;
  // An extension other files share (".ts" recordings and TypeScript sources): the first bytes tell.
  if (vorn::formats::judged_by_content(ext)) {
    const std::string head = sidecar::file_head(path, vorn::formats::kContentHeadBytes);
    const auto kind = vorn::formats::media_kind_of_content(ext, reinterpret_cast<const unsigned char*>(head.data()), head.size());
    if (!kind.empty()) return std::string(kind);
  }
  if (kDocument.count(ext)) return "document";
  if (kArchive.count(ext)) return "archive";
  return "other";
}

namespace {

// A track number of one to three digits at the start of a file's name, then spaces, one of - . _ )
// and spaces (at least one space in all), is taken off `stem` into `number`. A name with control
// characters is left to the pattern itself, whose spaces and ends of line they would be.
void split_track_number(std::string& stem, std::string& number) {
  static const std::regex numbered(R"(^(\d{1,3})\s*[-._)]?\s+(.+)$)");
  if (std::any_of(stem.begin(), stem.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; })) {
    std::smatch m;
    if (std::regex_match(stem, m, numbered)) {
      number = m[1];
      stem = m[2];
    }
    return;
  }
  const std::size_t n = stem.size();
  auto digit = [&](std::size_t i) { return i < n && stem[i] >= '0' && stem[i] <= '9'; };
  auto spaces_from = [&](std::size_t i) {
    while (i < n && stem[i] == ' ') ++i;
    return i;
  };
  std::size_t digits = 0;
  while (digit(digits)) ++digits;
  if (digits == 0 || digits > 3) return;
  // The rest starts after a run of spaces from `from` to `to` (at least one); when nothing follows
  // them, the last space is the rest.
  auto rest_after = [&](std::size_t from, std::size_t to) -> std::size_t {
    if (to == from) return std::string::npos;
    if (to < n) return to;
    return to - from >= 2 ? n - 1 : std::string::npos;
  };
  const std::size_t first_spaces = spaces_from(digits);
  std::size_t at = std::string::npos;
  if (first_spaces < n && std::strchr("-._)", stem[first_spaces]) != nullptr)
    at = rest_after(first_spaces + 1, spaces_from(first_spaces + 1));
  if (at == std::string::npos) at = rest_after(digits, first_spaces);
  if (at == std::string::npos) return;
  number = stem.substr(0, digits);
  stem.erase(0, at);
}

}  // namespace

std::string metadata_proposal(const std::string& path, const Json& tags) {
  auto tag = [&](const char* key) -> const std::string& {
    static const std::string none;
    if (!tags.is_object()) return none;
    auto it = tags.find(key);
    return it != tags.end() && it->is_string() ? it->get_ref<const std::string&>() : none;
  };
  // "07 - Artist - Title", "07. Title", "Artist - Title", "Title".
  std::string rest = stem_of(path), number;
  split_track_number(rest, number);
  for (auto& c : rest)
    if (c == '_') c = ' ';
  rest = tidy(rest);
  std::string name_artist, name_title = rest;
  auto dash = rest.find(" - ");
  if (dash != std::string::npos) {
    name_artist = tidy(rest.substr(0, dash));
    name_title = tidy(rest.substr(dash + 3));
  }
  // Written as the page reads it, a member at a time (one of these for every song of a library).
  std::string diffs;
  std::size_t count = 0;
  double sum = 0;
  // A guess (a value taken from the file's or its folder's name) is marked so: it is not written
  // unless the user asks for it.
  auto propose = [&](const char* field, const std::string& current, const std::string& proposed, double confidence,
                     const std::string& reason, bool guess) {
    if (proposed.empty() || proposed == current) return;
    diffs += count++ ? ",{\"confidence\":" : "{\"confidence\":";
    sidecar::encode_number(diffs, confidence);
    diffs += ",\"current\":";
    if (current.empty()) diffs += "null";
    else sidecar::encode_string(diffs, current);
    diffs += ",\"field\":\"";
    diffs += field;
    diffs += guess ? "\",\"guess\":true,\"proposed\":" : "\",\"proposed\":";
    sidecar::encode_string(diffs, proposed);
    diffs += ",\"reason\":";
    sidecar::encode_string(diffs, reason);
    diffs += '}';
    sum += confidence;
  };
  auto text_field = [&](const char* field, const char* key, const std::string& from_name, double name_confidence,
                        const std::string& source) {
    const std::string& current = tag(key);
    if (current.empty()) propose(field, current, from_name, name_confidence, "The " + std::string(field) + " is empty; taken from the " + source + ".", true);
    else if (tidy(current) != current) propose(field, current, tidy(current), 0.95, "Extra spaces in the " + std::string(field) + ".", false);
  };
  text_field("title", "title", name_title, dash != std::string::npos ? 0.8 : 0.6, "file name");
  text_field("artist", "artist", name_artist, 0.7, "file name");
  // The year and album of the folder's name, worked out once for the files of a folder in a row (a
  // scan goes through a folder's files one after another).
  thread_local std::optional<std::string> seen_folder;
  thread_local std::string seen_year, seen_album;
  if (std::string folder = parent_name(path); folder != seen_folder) {
    static const std::regex year_in(R"([\(\[]((19|20)\d\d)[\)\]])");
    std::smatch y;
    seen_year = std::regex_search(folder, y, year_in) ? std::string(y[1]) : "";
    seen_album = tidy(std::regex_replace(folder, year_in, ""));
    seen_folder = std::move(folder);
  }
  const std::string& folder_year = seen_year;
  std::string folder_album = seen_album;
  if (!name_artist.empty() && folder_album.rfind(name_artist + " - ", 0) == 0) folder_album = folder_album.substr(name_artist.size() + 3);
  text_field("album", "album", folder_album, 0.5, "folder name");
  if (tag("track").empty() && !number.empty())
    propose("trackNumber", "", std::to_string(std::stoi(number)), 0.75, "The track number is empty; taken from the file name.", true);
  if (tag("date").empty() && tag("year").empty() && !folder_year.empty())
    propose("year", "", folder_year, 0.6, "The year is empty; taken from the folder name.", true);
  if (count == 0) return {};
  std::string out = "{\"diffs\":[";
  out += diffs;
  out += "],\"meanConfidence\":";
  sidecar::encode_number(out, round_to(sum / static_cast<double>(count), 0.01));
  out += ",\"path\":";
  sidecar::encode_string(out, path);
  out += ",\"warnings\":[";
  if (!tags.is_object() || tags.empty()) out += "\"The file has no tags; every value comes from its name and folder.\"";
  out += "]}";
  return out;
}

namespace {

// Files in order of full hash, then path: each run of one hash is a group of identical files.
using ByFullHash = std::vector<std::pair<const std::string*, const Catalog::IndexedFile*>>;

// One scan once its files are indexed: what its phases share (the run, each file's kind, media header,
// audio measure and backup mark, the catalog writes, progress and warnings) and the lists of the answer
// they fill, with a method for each phase.
struct ScanPass {
  ScanPass(Catalog& catalog, sidecar::CommandContext& ctx, ScanProgress& report, const Categories& want, Catalog::IndexRun indexed,
           const std::shared_future<void>& rows, std::shared_ptr<std::promise<void>> go)
      : catalog(catalog), ctx(ctx), report(report), want(want), run(std::move(indexed)), total(run.files.size()),
        warnings(run.warnings), writes(rows), writes_go(std::move(go)), kinds(total), backup(total, 0),
        probes_owner(std::make_shared<std::vector<std::optional<Json>>>(total)), probes(*probes_owner), audio(total) {}

  Catalog& catalog;
  sidecar::CommandContext& ctx;
  ScanProgress& report;
  const Categories want;
  Catalog::IndexRun run;
  const std::size_t total;
  std::vector<std::string> warnings;
  std::string last_phase = "search";
  Writes writes;  // (the full hashes update the rows)
  Go writes_go;   // (given before the writes and the rows are waited for, however the scan ends)
  std::vector<std::string> kinds;
  std::vector<char> backup;
  // Shared with the catalog write of the fresh ones after the answer, which reads them where they are.
  std::shared_ptr<std::vector<std::optional<Json>>> probes_owner;
  std::vector<std::optional<Json>>& probes;
  std::vector<std::optional<AudioMeasure>> audio;
  std::vector<std::size_t> audio_files;  // the audio files that hold something, in file order
  // The long lists of the answer, each item encoded where it is made.
  Json clusters = Json::array();
  std::vector<std::string> junk, loudness, trim, metadata;

  void progress(const char* phase, std::size_t done, std::size_t of, const std::string& message) {
    if (of == 0) report.finished(phase, total, message);
    else report(phase, done, of, total, message);
  }

  void enter(const char* phase, const std::string& message) {
    last_phase = phase;
    writes.then([&catalog = catalog, id = run.scan_id, phase = std::string(phase)] { catalog.set_scan_phase(id, phase); });
    progress(phase, 0, total, message);
  }

  // Runs `work` on every file index in `which` over the worker pool, with progress as `phase`.
  void each(const char* phase, const std::vector<std::size_t>& which, const std::function<void(std::size_t)>& work) {
    std::atomic<std::size_t> done{0};
    std::mutex report_mu;
    sidecar::shared_pool().run_all(which.size(), [&](std::size_t k) {
      if (ctx.cancelled()) return;
      work(which[k]);
      std::size_t n = ++done;
      if (n % 64 == 0 || n == which.size()) {
        std::lock_guard lock(report_mu);
        progress(phase, n, which.size(), run.files[which[k]].file.path);
      }
    });
  }

  // What the catalog already knows of these files (those unchanged since): the files it knows
  // nothing of are returned.
  std::vector<std::size_t> known_facts(const std::vector<std::size_t>& which, const char* kind, std::vector<std::optional<Json>>& into) {
    std::vector<const sidecar::WalkedFile*> files;
    files.reserve(which.size());
    for (std::size_t i : which) files.push_back(&run.files[i].file);
    auto known = catalog.facts(files, kind);
    std::vector<std::size_t> unknown;
    for (std::size_t k = 0; k < which.size(); ++k) {
      if (known[k]) into[which[k]] = std::move(*known[k]);
      else unknown.push_back(which[k]);
    }
    return unknown;
  }

  void note_kinds_and_backups() {
    for (std::size_t i = 0; i < total; ++i) kinds[i] = file_kind(run.files[i].file.path);
    // Copies Save files wrote and checked (backups, in whatever folder they are found): no finding offers
    // to remove or change them; a group of identical files lists them apart.
    if (const SavedCopies saved = SavedCopies::load(catalog.file().parent_path() / "saves.sqlite3"); !saved.empty())
      for (std::size_t i = 0; i < total; ++i) {
        const auto& f = run.files[i].file;
        backup[i] = saved.contains(f.path, f.device, f.inode, f.size);
      }
  }

  // Media headers, for junk, metadata and bit rates.
  void read_headers() {
    enter("probe", "Reading media headers");
    std::vector<std::size_t> media;
    for (std::size_t i = 0; i < total; ++i)
      if ((kinds[i] == "audio" || kinds[i] == "video" || kinds[i] == "image") && run.files[i].file.size > 0) media.push_back(i);
    std::vector<std::size_t> unread = known_facts(media, "probe", probes);
    // A file an earlier scan could not read is read again: what refused it then (a reader since
    // mended, a file still being written) need not refuse it now, and such files are few.
    for (std::size_t i : media)
      if (probes[i] && probes[i]->contains("error")) {
        probes[i].reset();
        unread.push_back(i);
      }
    each("probe", unread, [&](std::size_t i) {
      Json fact = probe_fact(run.files[i].file.path, &ctx.cancel_token());
      if (!ctx.cancelled()) probes[i] = std::move(fact);
    });
    std::vector<std::pair<sidecar::WalkedFile, const Json*>> fresh;
    fresh.reserve(unread.size());
    for (std::size_t i : unread)
      if (probes[i]) fresh.emplace_back(run.files[i].file, &*probes[i]);
    writes.then([&catalog = catalog, fresh = std::move(fresh), probes_owner = probes_owner] { catalog.put_facts(fresh, "probe"); });
  }

  // The files that share their size and quick hash with another file (not a second name of it), in
  // order of size and quick hash.
  std::vector<const Catalog::IndexedFile*> quick_candidates() const {
    // The files in order of size and quick hash, so that each run of equal ones is a group.
    std::vector<const Catalog::IndexedFile*> by_quick;
    for (const auto& f : run.files)
      if (f.file.size > 0) by_quick.push_back(&f);
    std::sort(by_quick.begin(), by_quick.end(), [](const Catalog::IndexedFile* a, const Catalog::IndexedFile* b) {
      return std::tie(a->file.size, a->quick, a) < std::tie(b->file.size, b->quick, b);
    });
    std::vector<const Catalog::IndexedFile*> candidates;
    for (std::size_t from = 0, to = 0; from < by_quick.size(); from = to) {
      while (to < by_quick.size() && by_quick[to]->file.size == by_quick[from]->file.size &&
             by_quick[to]->quick == by_quick[from]->quick)
        ++to;
      if (to - from < 2) continue;
      std::vector<const Catalog::IndexedFile*> group(by_quick.begin() + static_cast<std::ptrdiff_t>(from),
                                                     by_quick.begin() + static_cast<std::ptrdiff_t>(to));
      if (several_files(group)) candidates.insert(candidates.end(), group.begin(), group.end());
    }
    return candidates;
  }

  // Each candidate's full hash: known, or read over the pool into a place of its own (the ones read
  // go to the catalog; one that could not be read is warned of and left empty).
  std::vector<std::optional<std::string>> full_hashes(const std::vector<const Catalog::IndexedFile*>& candidates) {
    std::vector<std::optional<std::string>> full(candidates.size());
    std::vector<std::size_t> todo;
    for (std::size_t k = 0; k < candidates.size(); ++k) {
      if (!candidates[k]->full.empty()) full[k] = candidates[k]->full;
      else todo.push_back(k);
    }
    std::mutex report_mu;
    std::atomic<std::size_t> done{0};
    sidecar::shared_pool().run_all(todo.size(), [&](std::size_t k) {
      if (ctx.cancelled()) return;
      const auto* f = candidates[todo[k]];
      full[todo[k]] = full_hash(f->file.path, &ctx.cancel_token());
      std::size_t n = ++done;
      if (n % 64 == 0 || n == todo.size()) {
        std::lock_guard lock(report_mu);
        progress("dedupe", n, todo.size(), f->file.path);
      }
    });
    std::vector<std::pair<sidecar::WalkedFile, std::string>> fresh;
    for (std::size_t k : todo) {
      if (full[k]) fresh.emplace_back(candidates[k]->file, *full[k]);
      else if (!ctx.cancelled()) warnings.push_back("Could not read " + candidates[k]->file.path);
    }
    writes.then([&catalog = catalog, fresh = std::move(fresh)] { catalog.put_full_hashes(fresh); });
    return full;
  }

  // The cluster of the identical files by_full[from, to): its members with the keeper, its backups and
  // the other names of its files; null when fewer than two files are left to choose from. Its copies
  // other than the keeper are marked in `skip` (run on the pool: each group marks files of its own).
  Json exact_group(const ByFullHash& by_full, std::size_t from, std::size_t to, std::vector<char>& skip) const {
    auto index_of = [&](const Catalog::IndexedFile* m) { return static_cast<std::size_t>(m - run.files.data()); };
    auto candidates_of = [&](const std::vector<const Catalog::IndexedFile*>& list) {
      std::vector<KeeperCandidate> out;
      for (const auto* m : list) {
        const auto& probe = probes[index_of(m)];
        out.push_back(keeper_candidate(m->file.path, m->file.root.str(), m->file.size, m->file.mtime_ns, probe ? &*probe : nullptr));
      }
      return out;
    };
    // One member per file: a second name of the same file (a hard link, a symbolic link) frees
    // nothing. The name that stands for the file is the one the keeper rule prefers.
    std::map<std::pair<std::uint64_t, std::uint64_t>, std::vector<const Catalog::IndexedFile*>> names;
    for (std::size_t k = from; k < to; ++k) {
      const auto* f = by_full[k].second;
      names[{f->file.device, f->file.inode}].push_back(f);
    }
    // Backups (copies Save files wrote and checked) are listed with the group, never as a copy to remove.
    std::vector<const Catalog::IndexedFile*> members, backups;
    // The other names of a listed file: listed as links to it, never as copies of their own.
    std::vector<std::pair<const Catalog::IndexedFile*, const Catalog::IndexedFile*>> links;  // (link, the file's listed name)
    for (const auto& [id, list] : names) {
      const auto* one = list.size() == 1 ? list[0] : list[choose_keeper(candidates_of(list), false).index];
      bool saved = std::any_of(list.begin(), list.end(), [&](const auto* m) { return backup[index_of(m)] != 0; });
      (saved ? backups : members).push_back(one);
      for (const auto* m : list)
        if (m != one) links.emplace_back(m, one);
    }
    if (members.size() < 2) return Json();
    std::sort(members.begin(), members.end(), [](const auto* a, const auto* b) { return a->file.path < b->file.path; });
    std::sort(backups.begin(), backups.end(), [](const auto* a, const auto* b) { return a->file.path < b->file.path; });
    const KeeperChoice choice = choose_keeper(candidates_of(members), false);
    const std::size_t keep = choice.index;
    Json list = Json::array();
    for (std::size_t k = 0; k < members.size(); ++k) {
      const auto& f = members[k]->file;
      Json m = {{"path", f.path}, {"sizeBytes", f.size}, {"score", k == keep ? 1.0 : looks_like_copy(f.path) ? 0.5 : 0.8}};
      std::size_t index = index_of(members[k]);
      if (probes[index] && probes[index]->contains("bitRate")) m["bitrate"] = (*probes[index])["bitRate"];
      list.push_back(std::move(m));
    }
    Json cluster = {{"id", "exact-" + by_full[from].first->substr(0, 16)},
                    {"kind", file_kind(members[keep]->file.path)},
                    {"strategy", "exact-hash"},
                    {"members", std::move(list)},
                    {"recommendedKeepIndex", keep},
                    {"recommendedKeepReason", choice.reason}};
    if (!backups.empty()) {
      Json saved = Json::array();
      for (const auto* b : backups) saved.push_back({{"path", b->file.path}, {"sizeBytes", b->file.size}});
      cluster["backupCopies"] = std::move(saved);
    }
    if (!links.empty()) {
      std::sort(links.begin(), links.end(), [](const auto& a, const auto& b) { return a.first->file.path < b.first->file.path; });
      Json named = Json::array();
      for (const auto& [link, file] : links) named.push_back(link_entry(link->file.path, file->file.path, link->file.size));
      cluster["links"] = std::move(named);
    }
    for (std::size_t k = 0; k < members.size(); ++k)
      if (k != keep) skip[index_of(members[k])] = 1;
    return cluster;
  }

  // Byte-identical files: same size, then same quick hash, then the same full hash; then files that
  // sound or look the same.
  void find_duplicates() {
    enter("dedupe", "Hashing for duplicates");
    const auto candidates = quick_candidates();
    const auto full = full_hashes(candidates);
    NearInput near{&run.files, &kinds, &probes, backup};
    ByFullHash by_full;
    for (std::size_t k = 0; k < candidates.size(); ++k)
      if (full[k]) by_full.emplace_back(&*full[k], candidates[k]);
    std::sort(by_full.begin(), by_full.end(), [](const auto& a, const auto& b) {
      return std::tie(*a.first, a.second->file.path) < std::tie(*b.first, b.second->file.path);
    });
    std::vector<std::pair<std::size_t, std::size_t>> groups;
    for (std::size_t from = 0, to = 0; from < by_full.size(); from = to) {
      while (to < by_full.size() && *by_full[to].first == *by_full[from].first) ++to;
      if (to - from >= 2) groups.emplace_back(from, to);
    }
    // Each group's keeper and members, over the pool.
    std::vector<Json> exact(groups.size());
    sidecar::run_shares(groups.size(), 64, [&](std::size_t first, std::size_t end) {
      for (std::size_t g = first; g < end; ++g) exact[g] = exact_group(by_full, groups[g].first, groups[g].second, near.skip);
    });
    // Files that sound or look the same; a copy in an exact group is represented by its keeper.
    Json similar = Json::array();
    if (!ctx.cancelled()) {
      similar = near_duplicate_clusters(catalog, near, ctx, [&](std::size_t done, std::size_t of, const std::string& path) {
        progress("dedupe", done, of, path);
      }, warnings);
      join_outdone_copies(by_full, groups, exact, similar);
    }
    for (auto& c : exact)
      if (!c.is_null()) clusters.push_back(std::move(c));
    for (auto& c : similar) clusters.push_back(std::move(c));
  }

  // A group of look-alikes whose keeper outdoes the keeper of an exact group (a lossless original, say,
  // beside an MP3 and its identical copies) takes that group's other copies in as well, and the exact
  // group goes: a file is never the one to keep of one group and a copy to remove of another. Each copy
  // taken in is recorded as a member of the look-alike group, as the files found in it are.
  void join_outdone_copies(const ByFullHash& by_full, const std::vector<std::pair<std::size_t, std::size_t>>& groups,
                           std::vector<Json>& exact, Json& similar) {
    std::unordered_map<std::string, std::size_t> kept_by;  // the keeper of an exact group -> the group
    for (std::size_t g = 0; g < exact.size(); ++g)
      if (!exact[g].is_null())
        kept_by.emplace(exact[g]["members"][exact[g]["recommendedKeepIndex"].get<std::size_t>()]["path"].get<std::string>(), g);
    std::vector<std::pair<sidecar::WalkedFile, Json>> records;
    for (auto& c : similar) {
      const std::size_t keep = c["recommendedKeepIndex"];
      const std::string keep_path = c["members"][keep]["path"];
      Json members = c["members"];
      for (std::size_t k = 0; k < c["members"].size(); ++k) {
        auto found = kept_by.find(c["members"][k]["path"].get<std::string>());
        if (k == keep || found == kept_by.end()) continue;
        Json& group = exact[found->second];
        const auto [from, to] = groups[found->second];
        const std::size_t group_keep = group["recommendedKeepIndex"];
        for (std::size_t j = 0; j < group["members"].size(); ++j) {
          if (j == group_keep) continue;
          Json m = group["members"][j];
          m["score"] = c["members"][k]["score"];
          const std::string path = m["path"];
          members.push_back(std::move(m));
          for (std::size_t b = from; b < to; ++b)
            if (by_full[b].second->file.path == path)
              records.emplace_back(by_full[b].second->file, Json{{"cluster", c["id"]}, {"fullHash", *by_full[b].first}});
        }
        for (const char* list : {"backupCopies", "links"})
          if (group.contains(list))
            for (auto& item : group[list]) c[list].push_back(item);
        group = Json();
      }
      if (members.size() == c["members"].size()) continue;
      std::sort(members.begin(), members.end(), [](const Json& a, const Json& b) { return a["path"] < b["path"]; });
      for (std::size_t k = 0; k < members.size(); ++k)
        if (members[k]["path"] == keep_path) c["recommendedKeepIndex"] = k;
      c["members"] = std::move(members);
    }
    catalog.put_facts(records, "near");
  }

  // Loudness and edge silence, one decoding pass per audio file; junk alone reuses earlier measurements.
  void measure_sound() {
    bool measure = want.loudness || want.trim;
    for (std::size_t i = 0; i < total; ++i)
      if (kinds[i] == "audio" && run.files[i].file.size > 0) audio_files.push_back(i);
    if (ctx.cancelled() || !(measure || want.junk)) return;
    if (measure) enter(want.loudness ? "loudness" : "trim_silence", "Measuring audio");
    std::vector<std::optional<Json>> measured(total);
    std::vector<std::size_t> unmeasured = known_facts(audio_files, "audio", measured);
    for (std::size_t i : audio_files)
      if (measured[i]) audio[i] = AudioMeasure::from_json(*measured[i]);
    if (!measure) unmeasured.clear();  // junk reuses earlier measurements only
    std::mutex fresh_mu;
    std::vector<std::pair<sidecar::WalkedFile, Json>> fresh;
    each(want.loudness ? "loudness" : "trim_silence", unmeasured, [&](std::size_t i) {
      const auto& f = run.files[i].file;
      AudioMeasure m = measure_audio(f.path, &ctx.cancel_token());
      if (ctx.cancelled()) return;
      audio[i] = m;
      if (m.error.rfind("ffmpeg not found", 0) == 0) return;
      std::lock_guard lock(fresh_mu);
      fresh.emplace_back(f, m.to_json());
    });
    writes.then([&catalog = catalog, fresh = std::move(fresh)] { catalog.put_facts(fresh, "audio"); });
    if (want.loudness && want.trim && !ctx.cancelled()) enter("trim_silence", "Detecting edge silence");
  }

  // Videos that show nothing: a few frames of each, kept in the catalog while the file is unchanged.
  std::vector<std::optional<BlankFrames>> blank_videos() {
    std::vector<std::optional<BlankFrames>> frames(total);
    std::vector<std::size_t> videos;
    for (std::size_t i = 0; i < total; ++i)
      if (kinds[i] == "video" && probes[i] && probes[i]->value("video", false) && probes[i]->value("duration", 0.0) > 0)
        videos.push_back(i);
    std::mutex fresh_mu;
    std::vector<std::pair<sidecar::WalkedFile, Json>> fresh;
    each("junk", videos, [&](std::size_t i) {
      const auto& f = run.files[i].file;
      if (auto known = catalog.fact(f, "frames")) {
        if (known->contains("blank")) frames[i] = BlankFrames{(*known)["blank"], (*known).value("brightness", 0)};
        return;
      }
      auto seen = blank_frames(f.path, (*probes[i])["duration"].get<double>(), &ctx.cancel_token());
      if (ctx.cancelled()) return;
      frames[i] = seen;
      std::lock_guard lock(fresh_mu);
      fresh.emplace_back(f, seen ? Json{{"blank", seen->blank}, {"brightness", seen->brightness}} : Json::object());
    });
    writes.then([&catalog = catalog, fresh = std::move(fresh)] { catalog.put_facts(fresh, "frames"); });
    return frames;
  }

  void find_junk() {
    enter("junk", "Detecting junk");
    const auto frames = blank_videos();
    // Read from what is known of each file, over the worker pool, and listed in file order.
    std::vector<std::string> findings(total);
    sidecar::run_shares(total, sidecar::kAnswerShare, [&](std::size_t first, std::size_t end) {
      for (std::size_t i = first; i < end && !ctx.cancelled(); ++i) {
        if (backup[i]) continue;
        findings[i] = junk_of(run.files[i].file, kinds[i], probes[i] ? &*probes[i] : nullptr, audio[i] ? &*audio[i] : nullptr,
                              frames[i] ? &*frames[i] : nullptr);
      }
    });
    for (auto& j : findings)
      if (!j.empty()) junk.push_back(std::move(j));
    // Folders that hold nothing at all are offered, never pre-selected (one may be kept for what is to come).
    for (const auto& folder : run.empty_folders)
      junk.push_back(sidecar::encode_item({{"path", folder}, {"kind", "folder"}, {"sizeBytes", 0}, {"confidence", 0.5}, {"reasons", {"empty folder"}}}));
    // Thumbnail caches are left out of the walk (their pictures are no library's), but they are the
    // commonest junk there is: their files are offered here and nowhere else.
    for (const auto& folder : run.skipped_folders) {
      if (ctx.cancelled()) break;
      if (host::ascii_lower(name_of(folder)) != ".thumbnails") continue;
      sidecar::WalkOptions walk;
      walk.max_files = kMaxCacheFiles;
      walk.cancel = &ctx.cancel_token();
      for (const auto& f : sidecar::walk_paths({folder}, walk).files)
        junk.push_back(sidecar::encode_item({{"path", f.path}, {"kind", file_kind(f.path)}, {"sizeBytes", f.size}, {"confidence", 0.8},
                                             {"changedNs", f.changed_ns},
                                             {"reasons", {"thumbnail cache"}},
                                             {"detail", "A preview the system or a picture viewer keeps; it is made again when needed."}}));
    }
  }

  // One row per file in the loudness, edge silence and metadata findings: each audio file (device,
  // inode) once, under the name the keeper rule prefers (not a symbolic link where it has another
  // name); its other names (a second hard link, a symbolic link to it) go with that row as its links,
  // never as rows of their own, which a tool would act on twice.
  std::vector<std::size_t> audio_rows;  // in file order
  std::map<std::size_t, Json> audio_links;  // a row -> its other names
  bool audio_rows_named = false;
  void name_audio_rows() {
    if (audio_rows_named) return;
    audio_rows_named = true;
    std::map<std::pair<std::uint64_t, std::uint64_t>, std::vector<std::size_t>> names;
    for (std::size_t i : audio_files) names[{run.files[i].file.device, run.files[i].file.inode}].push_back(i);
    std::set<std::size_t> rows;
    for (const auto& [id, list] : names) {
      std::size_t one = list[0];
      if (list.size() > 1) {
        std::vector<KeeperCandidate> candidates;
        for (std::size_t i : list) {
          const auto& f = run.files[i].file;
          candidates.push_back(keeper_candidate(f.path, f.root.str(), f.size, f.mtime_ns, probes[i] ? &*probes[i] : nullptr));
        }
        one = list[choose_keeper(candidates, false).index];
        Json links = Json::array();
        for (std::size_t i : list)
          if (i != one) links.push_back(link_entry(run.files[i].file.path, run.files[one].file.path, run.files[i].file.size));
        audio_links[one] = std::move(links);
      }
      rows.insert(one);
    }
    for (std::size_t i : audio_files)
      if (rows.count(i)) audio_rows.push_back(i);
  }

  // The finding `item` of the row `i`, with the other names of its file.
  std::string row_item(std::size_t i, Json item) const {
    if (auto l = audio_links.find(i); l != audio_links.end()) item["links"] = l->second;
    return sidecar::encode_item(std::move(item));
  }

  void list_loudness_and_trim() {
    name_audio_rows();
    std::vector<std::string> loud(audio_rows.size()), edges(audio_rows.size());
    sidecar::run_shares(audio_rows.size(), sidecar::kAnswerShare, [&](std::size_t first, std::size_t end) {
      for (std::size_t k = first; k < end; ++k) {
        const std::size_t i = audio_rows[k];
        if (!audio[i] || backup[i]) continue;
        if (want.loudness) loud[k] = row_item(i, loudness_of(run.files[i].file.path, *audio[i]));
        if (want.trim) edges[k] = row_item(i, trim_of(run.files[i].file.path, *audio[i]));
      }
    });
    for (auto& l : loud)
      if (!l.empty()) loudness.push_back(std::move(l));
    for (auto& e : edges)
      if (!e.empty()) trim.push_back(std::move(e));
  }

  void propose_metadata() {
    enter("metadata", "Proposing metadata fixes");
    name_audio_rows();
    std::vector<std::string> proposals(audio_rows.size());
    sidecar::run_shares(audio_rows.size(), sidecar::kAnswerShare, [&](std::size_t first, std::size_t end) {
      for (std::size_t k = first; k < end && !ctx.cancelled(); ++k) {
        const std::size_t i = audio_rows[k];
        if (!probes[i] || probes[i]->contains("error") || backup[i]) continue;
        static const Json no_tags = Json::object();
        const auto tags = probes[i]->find("tags");
        proposals[k] = metadata_proposal(run.files[i].file.path, tags != probes[i]->end() ? *tags : no_tags);
        if (!proposals[k].empty() && audio_links.count(i)) {
          Json item = Json::parse(proposals[k], nullptr, false);
          if (!item.is_discarded()) proposals[k] = row_item(i, std::move(item));
        }
      }
    });
    for (auto& proposal : proposals)
      if (!proposal.empty()) metadata.push_back(std::move(proposal));
  }

  // Answers the findings, leaving the catalog's writes and the scan record's close to after the answer.
  void answer(std::int64_t started, const std::shared_future<void>& rows) {
    bool cancelled = run.cancelled || ctx.cancelled();
    std::vector<std::string> files(run.files.size()), cluster_items(clusters.size());
    sidecar::run_shares(files.size(), sidecar::kAnswerShare, [&](std::size_t first, std::size_t end) {
      for (std::size_t i = first; i < end; ++i) files[i] = sidecar::encode_item({{"path", run.files[i].file.path}});
    });
    sidecar::run_shares(clusters.size(), 256, [&](std::size_t first, std::size_t end) {
      for (std::size_t i = first; i < end; ++i) cluster_items[i] = sidecar::encode_item(std::move(clusters[i]));
    });
    if (cancelled) warnings.push_back("Scan cancelled: " + (ctx.cancel_token().reason().empty() ? std::string("stopped") : ctx.cancel_token().reason()) + ".");
    // What the scan learnt goes into the catalog after the answer, and its record is closed then; the
    // next command that takes the catalog waits for that.
    catalog.after_answer([&catalog = catalog, rows, late = std::make_shared<Writes>(std::move(writes)), id = run.scan_id, cancelled,
                          total = total, last_dir = run.last_dir, last_phase = last_phase] {
      try {
        rows.get();
        late->wait();
      } catch (...) {
        catalog.finish_scan(id, cancelled, total, last_dir, last_phase);
        throw;
      }
      catalog.finish_scan(id, cancelled, total, last_dir, last_phase);
    });
    progress("done", total, total, cancelled ? "Scan cancelled" : "Building the review");
    std::int64_t finished = now_ms();
    // The lists go as the text they were written as.
    Json small = {{"scanId", run.scan_id},         {"startedAt", started},   {"finishedAt", finished},
                  {"durationMs", finished - started}, {"filesScanned", total}, {"truncated", run.truncated},
                  {"warnings", warnings}};
    std::map<std::string, std::vector<std::string>> lists;
    lists.emplace("files", std::move(files));
    lists.emplace("clusters", std::move(cluster_items));
    lists.emplace("junk", std::move(junk));
    lists.emplace("loudness", std::move(loudness));
    lists.emplace("trimSilence", std::move(trim));
    lists.emplace("metadataProposals", std::move(metadata));
    ctx.answer_encoded(sidecar::encode_object(small, lists));
    // Once the answer is out, the catalog's writes go, and what lists every file is let go of on the pool
    // (that takes about as long as writing it).
    auto held = std::make_shared<std::tuple<decltype(lists), decltype(run), decltype(audio), decltype(kinds)>>(
        std::move(lists), std::move(run), std::move(audio), std::move(kinds));
    ctx.after_answer([go = writes_go.release(), held, probes_owner = probes_owner]() mutable {
      if (go) go->set_value();
      sidecar::release_on_pool(std::move(held));
      sidecar::release_on_pool(std::move(probes_owner));
    });
  }
};

}  // namespace

Json scan_folder(const Json& payload, Catalog& catalog, sidecar::CommandContext& ctx) {
  sidecar::Payload p(payload);
  auto c = p.object("categories");
  Categories want{c.flag("dedupe", false), c.flag("junk", false), c.flag("loudness", false), c.flag("trimSilence", false),
                  c.flag("metadata", false)};
  std::int64_t started = now_ms();
  ScanProgress report(ctx);
  // The index runs on a thread of its own: it answers with the files once their quick hashes are read,
  // then writes their rows once given the go (when the scan's findings are made), as the scan's other
  // writes wait for those rows.
  auto go = std::make_shared<std::promise<void>>();
  const std::shared_future<void> gone = go->get_future().share();
  auto indexed = std::make_shared<std::promise<Catalog::IndexRun>>();
  auto answered = std::make_shared<std::atomic<bool>>(false);
  auto figures = indexed->get_future();
  const std::shared_future<void> rows = std::async(std::launch::async, [&, indexed, answered, gone] {
    try {
      auto whole = catalog.index_files(payload, ctx, report, "search", "probe", true, [&](const Catalog::IndexRun& early) {
        answered->store(true);
        indexed->set_value(early);
        gone.wait();
      });
      if (!answered->load()) indexed->set_value(std::move(whole));
    } catch (...) {
      if (!answered->load()) indexed->set_exception(std::current_exception());
      else throw;
    }
  }).share();
  ScanPass scan(catalog, ctx, report, want, figures.get(), rows, go);
  scan.note_kinds_and_backups();
  if (!ctx.cancelled() && (want.junk || want.metadata || want.dedupe)) scan.read_headers();
  if (!ctx.cancelled() && want.dedupe) scan.find_duplicates();
  scan.measure_sound();
  if (!ctx.cancelled() && want.junk) scan.find_junk();
  if (want.loudness || want.trim) scan.list_loudness_and_trim();
  if (!ctx.cancelled() && want.metadata) scan.propose_metadata();
  scan.answer(started, rows);
  return Json();
}

}  // namespace organize
