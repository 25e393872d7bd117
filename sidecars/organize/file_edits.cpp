#include "organize/file_edits.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <functional>
#include <filesystem>
#include <map>
#include <set>

#include "common/tag_file.hpp"
#include "common/media_probe.hpp"
#include "common/child_process.hpp"
#include "common/ffmpeg_driver.hpp"
#include "common/name_fit.hpp"
#include "common/pending_output.hpp"
#include "host/text.hpp"
#include "organize/apply.hpp"
#include "organize/audio_measure.hpp"
#include "organize/catalog.hpp"
#include "organize/journal.hpp"
#include "organize/media_fact.hpp"
#include "organize/review.hpp"
#include "organize/scan.hpp"
#include "vorn_generated/formats.hpp"

namespace organize {

using sidecar::CommandError;
using sidecar::Json;
namespace fs = std::filesystem;

namespace {

struct Batch {
  std::int64_t ok = 0, failed = 0, skipped = 0;
  Json results = Json::array();
  std::vector<std::string> errors, done;
  // A step that failed because the apply was stopped counts as skipped.
  const sidecar::CommandContext* ctx;
  explicit Batch(const sidecar::CommandContext& c) : ctx(&c) {}
  void fail(Json result, const std::string& error) {
    if (ctx->cancelled()) {
      skip(std::move(result), "cancelled");
      return;
    }
    ++failed;
    errors.push_back(error);
    result["ok"] = false;
    result["error"] = error;
    results.push_back(std::move(result));
  }
  void skip(Json result, const std::string& why) {
    ++skipped;
    result["ok"] = false;
    result["skipped"] = why;
    results.push_back(std::move(result));
  }
  // A file the apply will not write now: skipped when it changed since the review, else failed for its
  // reason (it is gone, or cannot be written).
  void refuse(Json result, const std::string& why) {
    const std::string changed = " changed since the review; it was left as it is.";
    const bool skipped = why.size() > changed.size() && why.compare(why.size() - changed.size(), changed.size(), changed) == 0;
    if (skipped) skip(std::move(result), why);
    else fail(std::move(result), why);
  }
  void succeed(Json result, const std::string& path) {
    ++ok;
    result["ok"] = true;
    results.push_back(std::move(result));
    done.push_back(path);
  }
  Json answer(const Journal& journal) const {
    Json a = {{"ok", ok},           {"failed", failed},   {"skipped", skipped}, {"undoJournalPath", journal.file().string()},
              {"results", results}, {"cancelled", ctx->cancelled()}};
    if (!errors.empty()) a["recoveryErrors"] = errors;
    return a;
  }
};

// The measurement the catalog holds for the unchanged file, else a new one (kept for next time).
AudioMeasure measured(Catalog& catalog, const sidecar::WalkedFile& f, const sidecar::CancelToken* cancel) {
  if (auto known = catalog.fact(f, "audio")) return AudioMeasure::from_json(*known);
  AudioMeasure m = measure_audio(f.path, cancel);
  if (m.error.empty()) catalog.put_facts({{f, m.to_json()}}, "audio");
  return m;
}

// Decodes `from`'s first audio stream through `filter` into the file `out` made (ffmpeg writes into
// that open file, whatever its name leads to meanwhile) in the same format (lossless codecs kept,
// lossy ones at the source's bit rate), tags kept. The reason when it failed.
std::optional<std::string> encode_audio(const std::string& from, sidecar::PendingOutput& out, const std::string& filter,
                                        const sidecar::CancelToken* cancel) {
  if (ffmpeg_program().empty()) return "ffmpeg not found: this tool needs FFmpeg.";
  std::string muxer(vorn::formats::rewrite_muxer_for(sidecar::lower_extension(from)));
  if (muxer.empty()) return "This kind of file cannot be rewritten: " + from;
  Json probe = probe_fact(from, cancel);
  if (probe.contains("error")) return probe["error"].get<std::string>();
  std::string codec = probe.value("codec", "");
  // Checked once (media, not a playlist naming other files) and read through that descriptor.
  std::optional<sidecar::MediaSource> source;
  try {
    source.emplace(from, cancel);
  } catch (const sidecar::CommandError& e) {
    return e.message;
  }
  std::vector<std::string> args = {ffmpeg_program(), "-hide_banner", "-nostdin", "-loglevel", "error"};
  for (auto& a : sound_input(*source)) args.push_back(a);
  args.insert(args.end(), {"-map", "0:a:0", "-map_metadata", "0", "-af", filter});
  if (codec.rfind("pcm_", 0) == 0 || codec == "flac" || codec == "alac") {
    args.insert(args.end(), {"-c:a", codec});
  } else {
    std::int64_t rate = probe.value("audioBitRate", probe.value("bitRate", std::int64_t{0}));
    if (rate <= 0) rate = 192000;
    args.insert(args.end(), {"-b:a", std::to_string(rate)});
  }
  args.insert(args.end(), {"-f", muxer, "-y", std::string("file:") + sidecar::PendingOutput::kChildPath});
  sidecar::ChildOptions options;
  options.timeout = std::chrono::milliseconds(0);
  options.cancel = cancel;
  options.output_fd = out.fd();
  options.input_fd = source->fd();
  auto r = sidecar::run_child(args, options);
  if (!r.ok()) {
    return r.cancelled ? std::string("Cancelled.") : "ffmpeg could not write the new file: " + sidecar::ffmpeg_failure(r);
  }
  // ffmpeg encoded the sound alone and copied the tags as one text per field: the source's tags are
  // written again as the tag library reads them (several values stay several fields) with its cover.
  // A source the tag library cannot read keeps what ffmpeg wrote.
  try {
    sidecar::tags::carry_tags(from, out.in_process_path(), out.final_path(), true);
  } catch (const sidecar::tags::TagError&) {
  }
  return std::nullopt;
}

// A name beside `path` for its original: "<name>.bak", then "<name>.2.bak", ...
// A re-encode reaches the target within kLoudnessTolerance LU, its true peak at or under kPeakCeiling
// dBTP, in at most kLoudnessTries encodings.
constexpr double kLoudnessTolerance = 1.0, kPeakCeiling = -1.0;
// The loudness ReplayGain 2.0 gains are measured against (LUFS).
constexpr double kReplayGainReference = -18.0;
constexpr int kLoudnessTries = 5;

void emit_progress(sidecar::CommandContext& ctx, const char* event, std::size_t done, std::size_t total, const std::string& path) {
  Json p = {{"completed", done}, {"total", total}};
  if (!path.empty()) p["currentPath"] = path;
  ctx.emit(event, p);
}

std::string decimals_text(double v, int decimals) {
  char out[32];
  std::snprintf(out, sizeof out, "%.*f", decimals, v);
  return out;
}

// The tag field a proposal or fix names.
std::optional<std::string> tag_field(const std::string& field) {
  static const std::map<std::string, std::string> fields = {
      {"title", "title"}, {"artist", "artist"}, {"album", "album"},   {"albumArtist", "albumartist"}, {"trackNumber", "track"},
      {"discNumber", "disc"}, {"year", "date"}, {"date", "date"}, {"genre", "genre"}, {"comment", "comment"}};
  auto it = fields.find(field);
  if (it == fields.end()) return std::nullopt;
  return it->second;
}

Json current_values(const sidecar::tags::TagValues& now, const std::set<std::string>& fields) {
  Json out = Json::object();
  for (const auto& f : fields) out[f] = now.count(f) ? Json(now.at(f)) : Json::array();
  return out;
}

// Writes `after` (field -> values) to the tags of the file at `path` through the journal: into a working
// copy, then into the file itself, so that every other name of it (a second hard link, a symbolic link
// to it) keeps leading to it. The file is checked first to be the one the review saw, through folders
// that are still folders; the sentence why not when it is not (nothing is written then).
std::optional<std::string> write_tags(Journal& journal, Catalog& catalog, const std::string& path, const Json& after) {
  ReviewedFile file;
  if (auto changed = changed_since_review(catalog, path, &file)) return changed;
  journal.refuse_backup(path);
  const std::string staged = journal.stage(file.fd, path);
  Json before;
  try {
    std::set<std::string> fields;
    for (const auto& [f, _] : after.items()) fields.insert(f);
    before = current_values(sidecar::tags::read_tags(staged).values, fields);
    if (before == after) {
      ::unlink(staged.c_str());
      return std::nullopt;
    }
    sidecar::tags::TagValues changes;
    for (const auto& [f, v] : after.items()) changes[f] = v.get<std::vector<std::string>>();
    sidecar::tags::apply_tag_changes(staged, changes);
  } catch (const sidecar::tags::TagError& e) {
    ::unlink(staged.c_str());
    // The working copy's name means nothing to the user: the error speaks of the file.
    std::string text = e.message;
    for (std::size_t at; (at = text.find(staged)) != std::string::npos;) text.replace(at, staged.size(), path);
    throw sidecar::tags::TagError{text};
  } catch (...) {
    ::unlink(staged.c_str());
    throw;
  }
  journal.swap(path, file.fd, staged, {{"op", "tags"}, {"before", before}, {"after", after}});
  return std::nullopt;
}

// Walks `paths` with `event` progress, measuring each file (from the catalog when unchanged), and hands
// every measured one to `act`; cancelled, missing, unmeasurable files and backups (nothing is written
// beside them either) are counted here.
void each_measured(const std::vector<std::string>& paths, const char* event, Catalog& catalog, sidecar::CommandContext& ctx,
                   Batch& batch, Journal& journal, const std::function<void(const std::string&, const AudioMeasure&, Json&)>& act) {
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::string> files;  // each file (device, inode) once, by its first name
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const std::string& path = paths[i];
    emit_progress(ctx, event, i, paths.size(), path);
    Json result = {{"path", path}};
    if (ctx.cancelled()) {
      batch.skip(result, "cancelled");
      continue;
    }
    auto f = regular_file(path);
    if (!f) {
      batch.fail(result, "Not found: " + path);
      continue;
    }
    // A second name of a file already listed (a hard link, a symbolic link to it) is that same file:
    // acting on it again would change it twice.
    if (auto [first, fresh] = files.emplace(std::make_pair(f->device, f->inode), path); !fresh) {
      batch.skip(result, "another name of " + first->second);
      continue;
    }
    // Nothing is read or written through a folder or a name that changed since the review.
    if (auto changed = changed_since_review(catalog, path)) {
      batch.refuse(result, *changed);
      continue;
    }
    try {
      journal.refuse_backup(path);
    } catch (const CommandError& e) {
      batch.fail(result, e.message);
      continue;
    }
    AudioMeasure m = measured(catalog, *f, &ctx.cancel_token());
    if (!m.error.empty() || !m.duration) {
      batch.fail(result, (m.error.empty() ? "Could not measure the length" : m.error) + " (" + path + ")");
      continue;
    }
    act(path, m, result);
  }
  emit_progress(ctx, event, paths.size(), paths.size(), "");
}

}  // namespace

Json apply_loudness(const Json& payload, Catalog& catalog, sidecar::CommandContext& ctx) {
  sidecar::Payload p(payload);
  auto plan = p.object("plan");
  bool reencode = plan.flag("reencode", false);
  double target = plan.number("targetLufs", -14, -70, -5);
  auto paths = plan.texts("paths", true);
  Journal journal(p.optional_text("journalBaseDir"), "loudness");
  Batch batch(ctx);
  // Gain tags are written once every file is measured: a file's album gain needs its whole album.
  struct Measured {
    std::string path;
    AudioMeasure m;
    Json result;
  };
  std::vector<Measured> to_tag;
  each_measured(paths, "loudness-progress", catalog, ctx, batch, journal, [&](const std::string& path, const AudioMeasure& m, Json& result) {
    if (!m.integrated || *m.integrated <= -69.9) {
      batch.fail(result, "Silent, so there is no loudness to match: " + path);
      return;
    }
    double gain = target - *m.integrated;
    result["gainDb"] = std::round(gain * 100) / 100;
    if (!reencode) {
      to_tag.push_back({path, m, result});
      return;
    }
    try {
      if (std::fabs(gain) < 0.05) {
        batch.skip(result, "already at the target");
        return;
      }
      // The first pass measured the file; each try applies the gain, with a limiter below -1 dBTP
      // where the peaks would pass it, and measures the result. What the encoder and the limiter
      // changed is corrected in the next try: more gain for the loudness the limiter took, a lower
      // ceiling for peaks the encoding pushed up.
      sidecar::PendingOutput out(path);
      const std::string temp = out.temp().string();
      double ceiling = kPeakCeiling - 0.5;
      AudioMeasure check;
      bool fits = false;
      std::optional<std::pair<double, double>> tried;  // the gain of the last try and the loudness it gave
      for (int attempt = 0; attempt < kLoudnessTries && !fits; ++attempt) {
        std::string filter = "volume=" + decimals_text(gain, 2) + "dB";
        if (m.true_peak && *m.true_peak + gain > ceiling)
          filter += ",alimiter=limit=" + decimals_text(std::max(0.0625, std::pow(10.0, ceiling / 20.0)), 4) + ":level=disabled";
        if (auto failed = encode_audio(path, out, filter, &ctx.cancel_token())) throw CommandError{*failed};
        check = measure_audio(temp, &ctx.cancel_token());
        bool whole = check.error.empty() && check.duration && m.duration && std::fabs(*check.duration - *m.duration) < 0.5;
        if (!whole || !check.integrated) break;
        // Peaks are held a little under the ceiling, as other meters read true peaks a little higher.
        const double off = target - *check.integrated, over = check.true_peak.value_or(-70) - (kPeakCeiling - 0.1);
        fits = std::fabs(off) <= kLoudnessTolerance && over <= 0;
        // Where the limiter works, a decibel of gain adds less than a decibel of loudness: the step
        // follows what the last two tries showed.
        double slope = 1;
        if (tried && std::fabs(gain - tried->first) > 0.01)
          slope = std::clamp((*check.integrated - tried->second) / (gain - tried->first), 0.2, 1.0);
        tried = std::make_pair(gain, *check.integrated);
        gain += off / slope;
        if (over > -0.1) ceiling -= over + 0.3;
      }
      // The new file replaces the original only when it is whole, at the loudness asked for and
      // not over the peak ceiling.
      if (!fits) {
        std::string got = !check.error.empty() ? check.error
                          : check.integrated  ? decimals_text(*check.integrated, 1) + " LUFS, peaks at " + decimals_text(check.true_peak.value_or(-70), 1) + " dBTP"
                                              : "no loudness";
        throw CommandError{"The re-encoded file did not reach " + decimals_text(target, 1) + " LUFS within " + decimals_text(kLoudnessTolerance, 0) +
                           " LU with peaks at or under " + decimals_text(kPeakCeiling, 0) + " dBTP (" + got + "); " + path + " was left as it is."};
      }
      // The new sound is written into the file itself (checked again now: it is still the one the
      // review saw), so every other name of it keeps leading to it.
      ReviewedFile file;
      if (auto changed = changed_since_review(catalog, path, &file)) {
        batch.refuse(result, *changed);
        return;
      }
      journal.swap(path, file.fd, temp);
      batch.succeed(result, path);
    } catch (const CommandError& e) {
      batch.fail(result, e.message);
    }
  });
  // ReplayGain tags tell a player how far a track (and its album) is from the format's reference
  // loudness, whatever target was chosen for re-encoding; the album is the measured files of one folder.
  std::map<std::string, std::pair<double, double>> albums;  // folder -> album gain (dB), album peak (linear)
  {
    std::map<std::string, std::vector<const Measured*>> by_folder;
    for (const auto& t : to_tag) by_folder[fs::path(t.path).parent_path().string()].push_back(&t);
    for (const auto& [folder, tracks] : by_folder) {
      double energy = 0, seconds = 0, peak = 0;
      for (const auto* t : tracks) {
        const double d = std::max(t->m.duration.value_or(0), 0.001);
        energy += d * std::pow(10.0, *t->m.integrated / 10.0);
        seconds += d;
        peak = std::max(peak, std::pow(10.0, t->m.true_peak.value_or(0) / 20.0));
      }
      albums[folder] = {kReplayGainReference - 10.0 * std::log10(energy / seconds), peak};
    }
  }
  for (auto& t : to_tag) {
    if (ctx.cancelled()) {
      batch.skip(t.result, "cancelled");
      continue;
    }
    const double gain = kReplayGainReference - *t.m.integrated;
    const auto& [album_gain, album_peak] = albums[fs::path(t.path).parent_path().string()];
    t.result["gainDb"] = std::round(gain * 100) / 100;
    t.result["albumGainDb"] = std::round(album_gain * 100) / 100;
    try {
      if (auto changed = write_tags(journal, catalog, t.path,
                                    {{"replaygain_track_gain", {decimals_text(gain, 2) + " dB"}},
                                     {"replaygain_track_peak", {decimals_text(std::pow(10.0, t.m.true_peak.value_or(0) / 20.0), 6)}},
                                     {"replaygain_album_gain", {decimals_text(album_gain, 2) + " dB"}},
                                     {"replaygain_album_peak", {decimals_text(album_peak, 6)}}})) {
        batch.refuse(t.result, *changed);
        continue;
      }
      batch.succeed(t.result, t.path);
    } catch (const CommandError& e) {
      batch.fail(t.result, e.message);
    } catch (const sidecar::tags::TagError& e) {
      batch.fail(t.result, "Could not write the tags of " + t.path + ": " + e.message);
    }
  }
  note_applied_kind(catalog, batch.done, "loudness");
  catalog.refresh_paths(batch.done);  // the catalog sees the new files as this apply left them
  return batch.answer(journal);
}

Json apply_trim_silence(const Json& payload, Catalog& catalog, sidecar::CommandContext& ctx) {
  sidecar::Payload p(payload);
  auto paths = p.object("plan").texts("paths", true);
  Journal journal(p.optional_text("journalBaseDir"), "trim-silence");
  Batch batch(ctx);
  each_measured(paths, "trim-silence-progress", catalog, ctx, batch, journal, [&](const std::string& path, const AudioMeasure& m, Json& result) {
    double lead = m.leading.value_or(0), trail = m.trailing.value_or(0), keep = *m.duration - lead - trail;
    if (keep <= 0.05) {
      batch.skip(result, "silent from start to end");
      return;
    }
    if (lead < kSilenceMinSec && trail < kSilenceMinSec) {
      batch.skip(result, "no quiet edges");
      return;
    }
    fs::path source(path);
    std::string sibling = free_name(source.parent_path(), source.stem().string() + ".trimmed" + source.extension().string());
    result["outputPath"] = sibling;
    try {
      sidecar::PendingOutput out(sibling);
      const std::string temp = out.temp().string();
      std::string filter = "atrim=start=" + decimals_text(lead, 3) + ":end=" + decimals_text(lead + keep, 3) + ",asetpts=PTS-STARTPTS";
      if (auto failed = encode_audio(path, out, filter, &ctx.cancel_token())) throw CommandError{*failed};
      Json check = probe_fact(temp, &ctx.cancel_token());
      if (check.contains("error") || std::fabs(check.value("duration", 0.0) - keep) > 0.3) {
        throw CommandError{"The trimmed file did not check out; " + path + " was left as it is."};
      }
      // The trimmed file goes beside the file only while its folder is still the one the review saw.
      if (auto changed = changed_since_review(catalog, path)) {
        batch.refuse(result, *changed);
        return;
      }
      journal.create(sibling, temp);
      batch.succeed(result, path);
    } catch (const CommandError& e) {
      batch.fail(result, e.message);
    }
  });
  note_applied_kind(catalog, batch.done, "trim_silence");
  return batch.answer(journal);
}

namespace {

// Latin letters with marks, as their plain letter (U+00C0 to U+00FF); others become "_".
std::string to_ascii(const std::string& s) {
  static const char* latin1 = "AAAAAAACEEEEIIIIDNOOOOOxOUUUUYTsaaaaaaaceeeeiiiidnooooo/ouuuuyty";
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    std::size_t n = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 1;
    if (n == 2 && i + 1 < s.size()) {
      unsigned code = ((c & 0x1fu) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3fu);
      if (code == 0xdf) out += "ss";
      else if (code == 0xc6) out += "AE";
      else if (code == 0xe6) out += "ae";
      else if (code >= 0xc0 && code <= 0xff) out += latin1[code - 0xc0];
      else out += '_';
    } else {
      out += '_';
    }
    i += n;
  }
  return out;
}

// One path component from template text: no separators, no control or reserved characters, no
// leading or trailing blanks and dots; "" when nothing is left.
std::string clean_component(std::string v, bool ascii, bool underscores, bool lower) {
  if (ascii) v = to_ascii(v);
  for (auto& c : v) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || c == '/' || c == '\\' || c == ':' || c == '*' || c == '?' || c == '"' || c == '<' || c == '>' || c == '|')
      c = '_';
    if (underscores && c == ' ') c = '_';
    if (lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  while (!v.empty() && (v.back() == ' ' || v.back() == '.')) v.pop_back();
  while (!v.empty() && v.front() == ' ') v.erase(0, 1);
  if (v == "." || v == "..") return {};
  return v;
}

struct Expanded {
  std::vector<std::string> parts;  // "/"-separated parts of the template
  std::string missing;             // the first token that had no value
};

Expanded expand(const std::string& tmpl, const std::map<std::string, std::string>& tokens) {
  Expanded out;
  std::string part;
  for (std::size_t i = 0; i < tmpl.size(); ++i) {
    char c = tmpl[i];
    if (c == '/' || c == '\\') {
      out.parts.push_back(part);
      part.clear();
    } else if (c == '{') {
      auto close = tmpl.find('}', i);
      std::string token = close == std::string::npos ? "" : tmpl.substr(i + 1, close - i - 1);
      auto it = tokens.find(token);
      if (close == std::string::npos || it == tokens.end()) {
        part += c;
        continue;
      }
      std::string value = it->second;
      for (auto& ch : value)
        if (ch == '/' || ch == '\\') ch = '_';  // a value never adds a folder level
      if (value.empty() && out.missing.empty()) out.missing = token;
      part += value;
      i = close;
    } else {
      part += c;
    }
  }
  out.parts.push_back(part);
  return out;
}

std::string two_digits(const std::string& number) {
  std::string n = number.substr(0, number.find('/'));
  try {
    int v = std::stoi(n);
    if (v < 0) return {};
    return v < 10 ? "0" + std::to_string(v) : std::to_string(v);
  } catch (...) {
    return {};
  }
}

// How a rename plan makes names: its templates, where they go and how their values are cleaned.
struct RenameTemplate {
  std::string file, folder, output_root;
  bool ascii = false, underscores = false, lower = false;
};

struct RenameRow {
  std::string input, output, warning;
  std::string note;        // said of a row left as it is for a reason that needs nothing done
  bool shortened = false;  // a name past the length limit was shortened
};

// The values of the template's tokens for the file at `input`: from its name and folder, its tags (an
// audio file's as the tag library reads them) and its header.
std::map<std::string, std::string> rename_tokens(const std::string& input, sidecar::CommandContext& ctx) {
  fs::path path(input);
  Json probe = file_kind(input) == "audio" || file_kind(input) == "video" ? probe_fact(input, &ctx.cancel_token()) : Json::object();
  Json tags = probe.value("tags", Json::object());
  // An audio file's tags as the tag library reads them, several values of a field joined by the
  // one rule of the suite whatever the format (the probe's texts join them differently by format).
  std::optional<sidecar::tags::TagValues> read;
  if (file_kind(input) == "audio") {
    try {
      read = sidecar::tags::read_tags(input).values;
    } catch (const sidecar::tags::TagError&) {
    }
  }
  auto tag = [&](std::initializer_list<const char*> keys) {
    for (const char* k : keys) {
      if (read) {
        auto it = read->find(k);
        if (it != read->end() && !sidecar::tags::joined(it->second).empty()) return sidecar::tags::joined(it->second);
      } else if (tags.contains(k) && tags[k].is_string() && !tags[k].get<std::string>().empty()) {
        return tags[k].get<std::string>();
      }
    }
    return std::string();
  };
  std::string date = tag({"date", "year"});
  std::string ext = path.extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  std::int64_t bitrate = probe.value("audioBitRate", probe.value("bitRate", std::int64_t{0}));
  return {
      {"originalName", path.stem().string()},
      {"ext", ext},
      {"title", tag({"title"})},
      {"artist", tag({"artist"})},
      {"albumArtist", tag({"album_artist", "albumartist", "album artist"})},
      {"album", tag({"album"})},
      {"year", date.size() >= 4 ? date.substr(0, 4) : ""},
      {"trackNumber", two_digits(tag({"track", "tracknumber"}))},
      {"discNumber", tag({"disc", "discnumber"}).substr(0, tag({"disc", "discnumber"}).find('/'))},
      {"genre", tag({"genre"})},
      {"bitrate", bitrate > 0 ? std::to_string((bitrate + 500) / 1000) : ""},
      {"date", date},
      {"parentDir", path.parent_path().filename().string()},
  };
}

// The file name a template gives keeps the file's extension: a name that does not end with it (a
// template without "{ext}", or with another ending) gets it added, so that a rename never changes
// what a file is taken for.
std::string with_extension(const std::string& name, const std::string& ext) {
  if (ext.empty()) return name;
  const std::string dotted = "." + ext;
  if (name.size() > dotted.size() && host::ascii_lower(name.substr(name.size() - dotted.size())) == host::ascii_lower(dotted)) return name;
  return name + dotted;
}

// Sets where the template puts `row.input` as its output, or a warning when it gives no name.
void place_by_template(RenameRow& row, const RenameTemplate& t, sidecar::CommandContext& ctx) {
  fs::path path(row.input);
  const auto tokens = rename_tokens(row.input, ctx);
  const std::string& ext = tokens.at("ext");
  Expanded name = expand(t.file, tokens), folder = expand(t.folder, tokens);
  std::string missing = !name.missing.empty() ? name.missing : folder.missing;
  std::string file_name;
  for (const auto& part : name.parts) file_name += part;  // a "/" in the file name part is dropped
  file_name = clean_component(file_name, t.ascii, t.underscores, t.lower);
  const bool empty_name = file_name.empty() || file_name == "." + clean_component(ext, t.ascii, t.underscores, t.lower);
  if (!empty_name) file_name = with_extension(file_name, clean_component(ext, t.ascii, t.underscores, t.lower));
  // Names past the length limit are shortened at a character boundary (the extension kept), and
  // cleaned again: a cut may leave a blank or a dot at the end.
  auto fit = [&](const std::string& name) {
    bool cut = false;
    std::string fitted = sidecar::fit_name(name, &cut);
    if (!cut) return name;
    row.shortened = true;
    fs::path f(fitted);
    std::string tail = f.extension().string(), head = clean_component(fitted.substr(0, fitted.size() - tail.size()), false, false, false);
    return head.empty() ? fitted : head + tail;
  };
  file_name = fit(file_name);
  fs::path out = t.output_root.empty() ? path.parent_path() : fs::path(t.output_root);
  for (const auto& part : folder.parts) {
    std::string c = clean_component(part, t.ascii, t.underscores, t.lower);
    if (!c.empty()) out /= clean_component(sidecar::cut_at_character(c, sidecar::kNameMaxBytes), false, false, false);
    if (c.size() > sidecar::kNameMaxBytes) row.shortened = true;
  }
  if (!missing.empty()) {
    row.warning = "No value for {" + missing + "}";
  } else if (empty_name) {
    row.warning = "The template gives an empty name";
  } else {
    row.output = (out / file_name).string();
  }
}

// The tokens a template may name; "{" that opens none of them is a template that lost its tokens.
const std::set<std::string>& rename_token_names() {
  static const std::set<std::string> names = {"originalName", "ext", "title", "artist", "albumArtist", "album", "year",
                                              "trackNumber", "discNumber", "genre", "bitrate", "date", "parentDir"};
  return names;
}

void check_template(const std::string& tmpl, const std::string& which) {
  for (std::size_t i = tmpl.find('{'); i != std::string::npos; i = tmpl.find('{', i + 1)) {
    auto close = tmpl.find('}', i);
    std::string token = close == std::string::npos ? "" : tmpl.substr(i + 1, close - i - 1);
    if (close != std::string::npos && rename_token_names().count(token)) continue;
    std::string known;
    for (const auto& n : rename_token_names()) known += (known.empty() ? "{" : ", {") + n + "}";
    throw CommandError{"The " + which + " template \"" + tmpl + "\" has " +
                       (close == std::string::npos ? std::string("a \"{\" that opens no token") : "the unknown token {" + token + "}") +
                       ". Tokens are " + known + "."};
  }
}

// The plan's row for one file: left as it is when it is missing, a system file or a backup, else
// placed by the template.
RenameRow rename_row(const std::string& input, const RenameTemplate& t, const SavedCopies& saved, sidecar::CommandContext& ctx) {
  RenameRow row{input, input, ""};
  struct stat st{};
  if (input.empty() || input[0] != '/' || ::stat(input.c_str(), &st) != 0) {
    row.warning = "Not found";
    return row;
  }
  if (is_system_file(input)) return row;  // the system looks for it under this name: left as it is
  if (saved.contains(input)) {  // a backup keeps the name it was saved under: no change, and nothing to fix
    row.note = "A backup copy; it keeps its name";
    return row;
  }
  // A damaged recording (a download cut short) still carries the tags of the track it was meant to
  // be: named after them it would take the real track's name. It is told as damaged and left as it is.
  if (file_kind(input) == "audio")
    if (auto damage = audio_damage(input, &ctx.cancel_token())) {
      row.warning = "Damaged; it keeps its name. " + *damage;
      return row;
    }
  place_by_template(row, t, ctx);
  return row;
}

// Collisions: a name another file of the plan gets first, or a name a file already has on disk. With
// `resolve` the later one is numbered ("name (2).ext", ...); else it is warned of, and the clashing
// names are returned with the files that want them.
Json resolve_collisions(std::vector<RenameRow>& rows, bool resolve) {
  std::set<std::string> taken;
  for (const auto& r : rows)
    if (r.output == r.input) taken.insert(r.output);
  std::map<std::string, std::vector<std::string>> wanted;
  for (const auto& r : rows)
    if (r.output != r.input) wanted[r.output].push_back(r.input);
  Json unresolved = Json::array();
  for (auto& r : rows) {
    if (r.output == r.input) continue;
    auto clashes = [&](const std::string& c) { return taken.count(c) || lexists(c); };
    if (!clashes(r.output)) {
      taken.insert(r.output);
      continue;
    }
    if (!resolve) {
      if (!taken.count("?" + r.output)) {
        taken.insert("?" + r.output);
        unresolved.push_back({{"outputPath", r.output}, {"inputPaths", wanted[r.output]}});
      }
      r.warning = "Another file has this name";
      continue;
    }
    fs::path o(r.output);
    std::string stem = o.stem().string(), ext = o.extension().string(), candidate = r.output;
    for (int n = 2; clashes(candidate); ++n) {
      bool cut = false;
      candidate = (o.parent_path() / sidecar::fit_name(stem, " (" + std::to_string(n) + ")" + ext, &cut)).string();
      if (cut) r.shortened = true;
    }
    r.output = candidate;
    taken.insert(candidate);
  }
  return unresolved;
}

}  // namespace

Json plan_rename(const Json& payload, sidecar::CommandContext& ctx) {
  sidecar::Payload p(payload);
  auto files = p.texts("files", true);
  auto t = p.object("template");
  RenameTemplate how;
  how.file = t.text("filenameTemplate");
  how.folder = t.optional_text("folderTemplate").value_or("");
  how.ascii = t.flag("asciiOnly", false);
  how.underscores = t.flag("underscoreSpaces", false);
  how.lower = t.flag("lowercase", false);
  how.output_root = t.optional_text("outputRoot").value_or("");
  while (how.output_root.size() > 1 && how.output_root.back() == '/') how.output_root.pop_back();
  if (!how.output_root.empty() && how.output_root[0] != '/') p.refuse("template.outputRoot", "an absolute folder");
  bool resolve = p.flag("autoResolveCollisions", true);
  check_template(how.file, "filename");
  check_template(how.folder, "folder");

  std::vector<RenameRow> rows;
  std::set<std::string> seen;
  const SavedCopies saved = SavedCopies::load();
  for (const auto& input : files) {
    if (!seen.insert(input).second) continue;
    if (ctx.cancelled()) throw CommandError{"Rename planning cancelled."};
    rows.push_back(rename_row(input, how, saved, ctx));
  }
  if (ctx.cancelled()) throw CommandError{"Rename planning cancelled."};
  Json unresolved = resolve_collisions(rows, resolve);
  Json out_rows = Json::array();
  for (const auto& r : rows) {
    Json row = {{"inputPath", r.input}, {"outputPath", r.output}, {"changed", r.output != r.input}};
    if (!r.warning.empty()) row["warning"] = r.warning;
    if (r.shortened && r.output != r.input) row["note"] = sidecar::kNameShortened;
    else if (!r.note.empty()) row["note"] = r.note;
    out_rows.push_back(row);
  }
  return {{"rows", out_rows}, {"unresolvedCollisions", unresolved}};
}

Json apply_rename(const Json& payload, Catalog& catalog, sidecar::CommandContext& ctx) {
  sidecar::Payload p(payload);
  const Json& rows = p.raw("rows");
  if (!rows.is_array()) p.refuse("rows", "a list");
  Journal journal(p.optional_text("journalBaseDir"), "rename");
  Batch batch(ctx);
  std::vector<std::string> renamed;
  for (const auto& row : rows) {
    std::string from = row.is_object() ? row.value("inputPath", "") : "", to = row.is_object() ? row.value("outputPath", "") : "";
    Json result = {{"inputPath", from}, {"outputPath", to}};
    if (ctx.cancelled()) {
      batch.skip(result, "cancelled");
      continue;
    }
    if (!row.is_object() || !row.value("changed", false) || row.contains("warning") || from == to) {
      batch.skip(result, "not a rename to apply");
      continue;
    }
    try {
      if (from.empty() || from[0] != '/' || to.empty() || to[0] != '/') throw CommandError{"Each rename needs absolute paths."};
      if (is_system_file(from)) throw CommandError{"A file the system keeps for itself is never renamed: " + from};
      auto changed = changed_since_review(catalog, from);
      if (!changed) changed = destination_changed(catalog, from, to);
      if (changed) {
        batch.skip(result, *changed);
        continue;
      }
      if (auto broken = move_breaks_links(catalog, from, to)) throw CommandError{*broken};
      journal.move(from, to, &ctx.cancel_token());
      batch.succeed(result, from);
      renamed.push_back(to);
    } catch (const CommandError& e) {
      batch.fail(result, e.message);
    }
  }
  // The old names leave the catalog, the new ones take their place with the files' findings.
  std::vector<std::pair<std::string, std::string>> moves;
  for (std::size_t k = 0; k < renamed.size(); ++k) moves.emplace_back(batch.done[k], renamed[k]);
  follow_moves(catalog, moves);
  renamed.insert(renamed.end(), batch.done.begin(), batch.done.end());
  catalog.refresh_paths(renamed);
  return batch.answer(journal);
}

Json apply_metadata_fixes(const Json& payload, Catalog& catalog, sidecar::CommandContext& ctx) {
  sidecar::Payload p(payload);
  const Json& fixes = p.raw("fixes");
  if (!fixes.is_array()) p.refuse("fixes", "a list");
  Journal journal(p.optional_text("journalBaseDir"), "metadata");
  Batch batch(ctx);
  static const Json none = Json::object();
  for (const auto& item : fixes) {
    // An item that is not an object, or whose path is not a text, fails alone.
    const sidecar::Payload fix = p.item("fixes", item.is_object() ? item : none);
    const Json& given_path = fix.raw("path");
    std::string path = given_path.is_string() ? given_path.get<std::string>() : "";
    Json result = {{"path", path}};
    if (ctx.cancelled()) {
      batch.skip(result, "cancelled");
      continue;
    }
    try {
      const Json& fields = fix.raw("fields");
      if (path.empty() || path[0] != '/' || !fields.is_object()) throw CommandError{"Each fix needs an absolute path and its fields."};
      Json after = Json::object();
      for (const auto& [field, value] : fields.items()) {
        auto tag = tag_field(field);
        if (!tag) throw CommandError{"Unknown tag field \"" + field + "\" for " + path};
        if (!value.is_null() && !value.is_string()) throw CommandError{"The value of \"" + field + "\" must be a text or null."};
        after[*tag] = value.is_null() ? Json::array() : Json(sidecar::tags::values_of_text(*tag, value.get<std::string>(), 0));
      }
      if (auto changed = write_tags(journal, catalog, path, after)) {
        batch.refuse(result, *changed);
        continue;
      }
      batch.succeed(result, path);
    } catch (const CommandError& e) {
      batch.fail(result, e.message);
    } catch (const sidecar::tags::TagError& e) {
      batch.fail(result, "Could not write the tags of " + path + ": " + e.message);
    }
  }
  note_applied_kind(catalog, batch.done, "metadata");
  catalog.refresh_paths(batch.done);
  return batch.answer(journal);
}

}  // namespace organize
