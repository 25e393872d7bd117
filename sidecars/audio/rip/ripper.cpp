#include "audio/rip/ripper.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>

#include "audio/audio_engine.hpp"
#include "audio/audio_formats.hpp"
#include "audio/rip/album_lookup.hpp"
#include "audio/toolchain.hpp"
#include "common/app_data.hpp"
#include "common/batch_runner.hpp"
#include "common/ffmpeg_driver.hpp"
#include "common/media_probe.hpp"
#include "host/path_containment.hpp"

namespace audio::rip {

namespace fs = std::filesystem;
using sidecar::CommandContext;
using sidecar::CommandError;
using sidecar::Json;

namespace {

const std::set<std::string> kPlaylistFormats = {"m3u8", "pls", "cue"};

std::string two_digits(int n) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d", n);
  return buf;
}

std::string text_of(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number_integer()) return std::to_string(it->get<long long>());
  return {};
}

int int_of(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end()) return 0;
  if (it->is_number_integer()) return static_cast<int>(std::clamp<long long>(it->get<long long>(), 0, 999));
  if (it->is_string()) return std::atoi(it->get<std::string>().c_str());
  return 0;
}

std::string token_value(const std::string& token, const PlanTrack& t) {
  if (token == "title") return t.title;
  if (token == "artist") return t.artist;
  if (token == "album") return t.album;
  if (token == "albumArtist") return t.album_artist.empty() ? t.artist : t.album_artist;
  if (token == "year") return t.year;
  if (token == "genre") return t.genre;
  if (token == "trackNumber" || token == "track") return two_digits(t.number);
  if (token == "trackTotal") return t.track_total ? two_digits(t.track_total) : "";
  if (token == "discNumber") return t.disc_number ? std::to_string(t.disc_number) : "";
  if (token == "discTotal") return t.disc_total ? std::to_string(t.disc_total) : "";
  return "{" + token + "}";
}

// Drops " ()" and "()" left by an empty token, and blanks, dots and dashes left at either end.
std::string tidy(std::string s) {
  for (const char* empty : {" ()", "()", " []", "[]"}) {
    std::size_t at;
    while ((at = s.find(empty)) != std::string::npos) s.erase(at, std::strlen(empty));
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '.' || s.back() == '-')) s.pop_back();
  std::size_t start = s.find_first_not_of(" .-");
  return start == std::string::npos ? std::string() : s.substr(start);
}

struct Held {
  std::string plan_text;
  std::vector<OutputRow> rows;
};
std::mutex held_mu;
std::map<std::string, Held> held_reviews;
int next_review = 0;

std::string plan_text(const Json& plan) {
  Json copy = plan;
  copy.erase("outputPlanId");
  return copy.dump();
}

Json rows_json(const std::vector<OutputRow>& rows) {
  Json out = Json::array();
  for (const auto& r : rows) out.push_back({{"operation", r.operation}, {"path", r.path}});
  return out;
}

std::string playlist_text(const std::string& format, const std::vector<std::pair<const PlanTrack*, std::string>>& files,
                          const std::string& album, const std::string& performer) {
  std::string out;
  if (format == "m3u8") {
    out = "#EXTM3U\n";
    for (const auto& [t, f] : files) out += "#EXTINF:-1," + t->artist + " - " + t->title + "\n" + f + "\n";
  } else if (format == "pls") {
    out = "[playlist]\n";
    int n = 0;
    for (const auto& [t, f] : files) {
      ++n;
      out += "File" + std::to_string(n) + "=" + f + "\nTitle" + std::to_string(n) + "=" + t->artist + " - " + t->title + "\n";
    }
    out += "NumberOfEntries=" + std::to_string(n) + "\nVersion=2\n";
  } else {
    auto q = [](std::string s) {
      std::replace(s.begin(), s.end(), '"', '\'');
      return "\"" + s + "\"";
    };
    out = "PERFORMER " + q(performer) + "\nTITLE " + q(album) + "\n";
    for (const auto& [t, f] : files) {
      out += "FILE " + q(f) + " WAVE\n  TRACK " + two_digits(t->number) + " AUDIO\n    TITLE " + q(t->title) + "\n    PERFORMER " +
             q(t->artist) + "\n    INDEX 01 00:00:00\n";
    }
  }
  return out;
}

// Raw tracks and the cover, "<pid>-…" (what an engine that ended in the middle of a rip left there
// goes at the next rip).
fs::path scratch_dir() { return sidecar::private_work_dir("vorn-rip"); }

// Reads a track's sectors into a raw PCM file; the failure's sentence, or nullopt.
std::optional<std::string> read_track(Drive& drive, const TocTrack& t, bool secure, const fs::path& raw, const sidecar::CancelToken& cancel,
                                      const std::function<void(std::int32_t)>& on_sectors) {
  std::ofstream out(raw, std::ios::binary | std::ios::trunc);
  if (!out) return "The temporary file " + raw.string() + " could not be written.";
  constexpr int kBlock = kSectorsPerSecond;
  std::vector<char> a(static_cast<std::size_t>(kBlock) * kSectorBytes), b(a.size());
  for (std::int32_t done = 0; done < t.sectors;) {
    if (cancel.cancelled()) return std::string("cancelled");
    int n = static_cast<int>(std::min<std::int32_t>(kBlock, t.sectors - done));
    std::size_t bytes = static_cast<std::size_t>(n) * kSectorBytes;
    auto err = drive.read_audio(t.first_lsn + done, n, a.data(), secure);
    if (err) return *err;
    if (secure) {
      // Two reads that agree; a block that keeps differing is a read error.
      bool agreed = false;
      for (int attempt = 0; attempt < 4 && !agreed; ++attempt) {
        err = drive.read_audio(t.first_lsn + done, n, b.data(), secure);
        if (err) return *err;
        agreed = std::memcmp(a.data(), b.data(), bytes) == 0;
        if (!agreed) a.swap(b);
      }
      if (!agreed) return "Secure reading could not confirm sectors " + std::to_string(t.first_lsn + done) + " to " +
                          std::to_string(t.first_lsn + done + n - 1) + ".";
    }
    out.write(a.data(), static_cast<std::streamsize>(bytes));
    if (!out) return "The temporary file " + raw.string() + " could not be written (is the disk full?).";
    done += n;
    on_sectors(done);
  }
  return std::nullopt;
}

std::vector<std::string> tag_args(const PlanTrack& t) {
  std::vector<std::string> args;
  auto tag = [&](const char* key, const std::string& v) {
    if (!v.empty()) args.insert(args.end(), {"-metadata", std::string(key) + "=" + v});
  };
  tag("title", t.title);
  tag("artist", t.artist);
  tag("album", t.album);
  tag("album_artist", t.album_artist);
  tag("date", t.year);
  tag("genre", t.genre);
  tag("track", std::to_string(t.number) + (t.track_total ? "/" + std::to_string(t.track_total) : ""));
  if (t.disc_number) tag("disc", std::to_string(t.disc_number) + (t.disc_total ? "/" + std::to_string(t.disc_total) : ""));
  return args;
}

}  // namespace

std::string music_folder() {
  const char* home = std::getenv("HOME");
  if (!home || *home != '/') return {};
  // XDG_MUSIC_DIR="$HOME/Music" in the desktop's user-dirs file, else ~/Music.
  std::ifstream dirs(fs::path(home) / ".config" / "user-dirs.dirs");
  std::string line;
  while (std::getline(dirs, line)) {
    if (line.rfind("XDG_MUSIC_DIR=\"", 0) != 0 || line.size() < 16 || line.back() != '"') continue;
    std::string v = line.substr(15, line.size() - 16);
    if (v.rfind("$HOME", 0) == 0) v = home + v.substr(5);
    if (!v.empty() && v[0] == '/' && v != home) return v;
  }
  return (fs::path(home) / "Music").string();
}

std::string safe_name_part(const std::string& value) {
  std::string out;
  for (unsigned char c : value) {
    if (c < 0x20 || c == 0x7f || std::strchr("/\\:*?\"<>|", c)) out += '_';
    else out += static_cast<char>(c);
  }
  std::size_t start = out.find_first_not_of(" .");
  if (start == std::string::npos) return {};
  out = out.substr(start);
  while (!out.empty() && (out.back() == ' ' || out.back() == '.')) out.pop_back();
  if (out.size() > 180) out.resize(180);
  return out;
}

std::string expand_template(const std::string& tmpl, const PlanTrack& values, const std::string& fallback) {
  std::string rel;
  std::size_t start = 0;
  while (start <= tmpl.size()) {
    std::size_t end = tmpl.find_first_of("/\\", start);
    if (end == std::string::npos) end = tmpl.size();
    std::string seg = tmpl.substr(start, end - start), built;
    for (std::size_t i = 0; i < seg.size();) {
      std::size_t close = seg[i] == '{' ? seg.find('}', i) : std::string::npos;
      if (close != std::string::npos) {
        built += safe_name_part(token_value(seg.substr(i + 1, close - i - 1), values));
        i = close + 1;
      } else {
        built += seg[i++];
      }
    }
    built = safe_name_part(tidy(built));
    if (!built.empty()) rel += (rel.empty() ? "" : "/") + built;
    start = end + 1;
  }
  return rel.empty() ? fallback : rel;
}

AlbumPlan plan_from_json(const Json& payload) {
  sidecar::Payload p(payload);
  AlbumPlan plan;
  plan.drive_id = p.text("driveId");
  plan.disc_id = p.optional_text("discId").value_or("");
  plan.output_root = p.text("outputRoot");
  if (!fs::path(plan.output_root).is_absolute()) p.refuse("outputRoot", "an absolute folder");
  plan.conflict_policy = p.choice("conflictPolicy", {"rename", "skip", "overwrite"}, "rename");
  plan.formats = p.texts("outputFormats", true);
  if (plan.formats.empty()) p.refuse("outputFormats", "a list of at least one output format");
  for (auto& f : plan.formats) {
    const OutputFormat* format = find_format(f);
    if (!format) p.refuse("outputFormats", "a list of known output formats");
    f = format->id;
  }
  plan.embed_art = p.flag("embedArt", true);
  plan.art_url = p.optional_text("selectedArtUrl").value_or("");
  plan.playlists = p.has("playlistFormats") ? p.texts("playlistFormats", false) : std::vector<std::string>{};
  for (const auto& f : plan.playlists)
    if (!kPlaylistFormats.count(f)) p.refuse("playlistFormats", "a list of \"m3u8\", \"pls\" and \"cue\"");
  if (auto t = p.optional_text("folderTemplate")) plan.folder_template = *t;
  if (auto t = p.optional_text("fileTemplate")) plan.file_template = *t;
  plan.secure = p.flag("secureRipMode", true);
  const Json& tracks = p.raw("tracks");
  if (!tracks.is_array() || tracks.empty()) p.refuse("tracks", "a list of the disc's tracks");
  std::set<int> seen;
  for (const auto& t : tracks) {
    if (!t.is_object() || !t.contains("number") || !t["number"].is_number_integer()) p.refuse("tracks", "a list of tracks with numbers");
    PlanTrack pt;
    pt.number = t["number"].get<int>();
    if (pt.number < 1 || pt.number > 99 || !seen.insert(pt.number).second) p.refuse("tracks", "a list of distinct track numbers 1 to 99");
    pt.include = !t.contains("include") || t["include"] == true;
    pt.title = text_of(t, "title");
    if (pt.title.empty()) pt.title = "Track " + std::to_string(pt.number);
    pt.artist = text_of(t, "artist");
    pt.album = text_of(t, "album");
    pt.album_artist = text_of(t, "albumArtist");
    pt.year = text_of(t, "year");
    pt.genre = text_of(t, "genre");
    pt.track_total = int_of(t, "trackTotal");
    pt.disc_number = int_of(t, "discNumber");
    pt.disc_total = int_of(t, "discTotal");
    plan.tracks.push_back(pt);
  }
  return plan;
}

AlbumPlan plan_from_match(const Toc& toc, const Json& match) {
  AlbumPlan plan;
  plan.disc_id = disc_id(toc);
  int total = 0;
  for (const auto& t : toc.tracks) total += t.data ? 0 : 1;
  Json mtracks = match.value("tracks", Json::array());
  int position = 0;
  for (const auto& t : toc.tracks) {
    if (t.data) continue;
    PlanTrack pt;
    pt.number = t.number;
    const Json* found = nullptr;
    for (const auto& m : mtracks)
      if (m.is_object() && m.value("number", Json()) == t.number) found = &m;
    if (!found && position < static_cast<int>(mtracks.size())) found = &mtracks[position];
    ++position;
    pt.title = found ? text_of(*found, "title") : t.title;
    if (pt.title.empty()) pt.title = "Track " + std::to_string(t.number);
    pt.artist = found ? text_of(*found, "artist") : t.performer;
    if (pt.artist.empty()) pt.artist = text_of(match, "artist");
    pt.album = text_of(match, "title");
    pt.album_artist = text_of(match, "albumArtist");
    pt.year = text_of(match, "year");
    pt.genre = text_of(match, "genre");
    pt.track_total = total;
    pt.disc_number = int_of(match, "discNumber");
    pt.disc_total = int_of(match, "discTotal");
    plan.tracks.push_back(pt);
  }
  return plan;
}

std::string album_folder(const AlbumPlan& plan) {
  if (plan.output_root.empty() || !fs::path(plan.output_root).is_absolute()) throw CommandError{"Choose an absolute output folder."};
  PlanTrack first;
  for (const auto& t : plan.tracks)
    if (t.include) {
      first = t;
      break;
    }
  fs::path root = fs::path(plan.output_root).lexically_normal();
  fs::path folder = root / expand_template(plan.folder_template, first, "Unknown album");
  if (!host::lies_at_or_below(folder, root)) throw CommandError{"The folder template leads outside the output folder."};
  return folder.string();
}

std::vector<OutputRow> plan_outputs(const AlbumPlan& plan) {
  fs::path folder = album_folder(plan);
  std::vector<OutputRow> rows;
  std::set<std::string> taken;
  auto decide = [&](OutputRow r) {
    std::error_code ec;
    bool exists = fs::exists(r.path, ec) || taken.count(r.path);
    if (!exists) r.operation = "create";
    else if (plan.conflict_policy == "skip") r.operation = "skip";
    else if (plan.conflict_policy == "overwrite" && !taken.count(r.path)) r.operation = "overwrite";
    else {
      r.operation = "rename";
      for (int n = 1; n < 1000; ++n) {
        std::string c = copy_name(r.path, n);
        if (!fs::exists(c, ec) && !taken.count(c)) {
          r.path = c;
          break;
        }
      }
    }
    taken.insert(r.path);
    rows.push_back(r);
  };
  for (const auto& t : plan.tracks) {
    if (!t.include) continue;
    std::string name = expand_template(plan.file_template, t, "Track " + two_digits(t.number));
    for (const auto& f : plan.formats) {
      fs::path p = folder / (name + find_format(f)->suffix);
      if (!host::lies_at_or_below(p, folder)) throw CommandError{"The file template leads outside the album folder."};
      decide({"", p.string(), t.number, f});
    }
  }
  PlanTrack album;
  for (const auto& t : plan.tracks)
    if (t.include) album = t;
  std::string base = safe_name_part(album.album);
  if (base.empty()) base = "playlist";
  for (const auto& f : plan.playlists) decide({"", (folder / (base + "." + f)).string(), 0, f});
  return rows;
}

Json rip_album(Drive& drive, const Toc& toc, const AlbumPlan& plan, const sidecar::CancelToken& cancel, const RipEvents& events) {
  std::vector<OutputRow> rows = plan_outputs(plan);
  std::string folder = album_folder(plan);
  std::error_code ec;
  static std::atomic<int> serial{0};
  std::string stem = std::to_string(::getpid()) + "-" + std::to_string(serial++);

  auto cancelled = [&]() -> CommandError {
    std::string reason = cancel.reason();
    return CommandError{reason.empty() || reason == "user-cancel" ? "Rip cancelled by user." : reason};
  };

  // The cover, fetched once from an allowed host; a failure only leaves the art out.
  fs::path cover;
  std::string cover_note;
  if (plan.embed_art && !plan.art_url.empty()) {
    fs::path c = scratch_dir() / (stem + "-cover");
    auto err = fetch_cover(plan.art_url, c.string(), load_services(), &cancel);
    if (err) cover_note = *err;
    else cover = c;
  }
  struct Remove {
    fs::path p;
    ~Remove() {
      std::error_code e;
      if (!p.empty()) fs::remove(p, e);
    }
  } remove_cover{cover};

  int included = 0;
  for (const auto& t : plan.tracks) included += t.include ? 1 : 0;
  Json tracks = Json::array();
  int completed = 0, failed = 0, skipped = 0;
  std::map<std::string, std::vector<std::pair<const PlanTrack*, std::string>>> by_format;
  for (const auto& pt : plan.tracks) {
    if (!pt.include) continue;
    if (cancel.cancelled()) throw cancelled();
    Json result = {{"number", pt.number}, {"outputs", Json::array()}};
    const TocTrack* tt = nullptr;
    for (const auto& t : toc.tracks)
      if (t.number == pt.number && !t.data) tt = &t;
    std::vector<const OutputRow*> mine;
    for (const auto& r : rows)
      if (r.track == pt.number) mine.push_back(&r);
    bool all_skipped = std::all_of(mine.begin(), mine.end(), [](const OutputRow* r) { return r->operation == "skip"; });
    auto finish = [&](const std::string& status, const std::string& detail) {
      result["status"] = status;
      result["detail"] = detail;
      (status == "completed" ? completed : status == "skipped" ? skipped : failed)++;
      tracks.push_back(result);
      Json ev = {{"number", pt.number}, {"status", status == "skipped" ? "completed" : status}};
      if (!detail.empty()) ev["detail"] = detail;
      if (events.track_done) events.track_done(ev);
    };
    if (!tt) {
      finish("failed", "Track " + std::to_string(pt.number) + " is not an audio track of this disc.");
      continue;
    }
    if (all_skipped) {
      finish("skipped", "Every output of this track already exists.");
      continue;
    }
    auto progress = [&](const char* phase, std::int32_t read, const std::string& format) {
      if (!events.progress) return;
      Json p = {{"phase", phase}, {"currentTrack", pt.number}, {"sectorsRead", read}, {"totalSectors", tt->sectors},
                {"completedTracks", completed + failed + skipped}, {"totalTracks", included}};
      if (!format.empty()) p["encodingFormat"] = format;
      events.progress(p);
    };
    progress("ripping-track", 0, "");
    fs::path raw = scratch_dir() / (stem + "-track" + two_digits(pt.number) + ".pcm");
    Remove remove_raw{raw};
    auto err = read_track(drive, *tt, plan.secure, raw, cancel, [&](std::int32_t n) { progress("ripping-track", n, ""); });
    if (cancel.cancelled()) throw cancelled();
    if (err) {
      finish("failed", *err);
      continue;
    }
    std::string detail;
    bool ok = true;
    for (const OutputRow* r : mine) {
      if (r->operation == "skip") continue;
      const OutputFormat* f = find_format(r->format);
      progress("encoding-track", tt->sectors, f->id);
      fs::create_directories(fs::path(r->path).parent_path(), ec);
      std::vector<std::string> args = {"-f", "s16le", "-ar", "44100", "-ac", "2", "-i", "file:" + raw.string()};
      bool art = !cover.empty() && f->cover_art;
      if (art) args.insert(args.end(), {"-i", "file:" + cover.string()});
      args.insert(args.end(), {"-map", "0:a:0"});
      if (art) args.insert(args.end(), {"-map", "1:v:0", "-c:v", "copy", "-disposition:v:0", "attached_pic"});
      auto tags = tag_args(pt);
      args.insert(args.end(), tags.begin(), tags.end());
      auto enc = encoder_args(*f, Json(), 8);
      args.insert(args.end(), enc.begin(), enc.end());
      if (std::string(f->id) == "mp3") args.insert(args.end(), {"-id3v2_version", "3"});
      std::optional<sidecar::PendingOutput> pending;
      try {
        pending.emplace(fs::path(r->path));
      } catch (const CommandError& e) {
        ok = false;
        detail = e.message;
        continue;
      }
      sidecar::PendingOutput& out = *pending;
      args.insert(args.end(), {"-f", f->muxer, "-y", std::string("file:") + sidecar::PendingOutput::kChildPath});
      sidecar::FfmpegRunOptions o;
      o.output_fd = out.fd();
      o.cancel = &cancel;
      auto run = sidecar::run_ffmpeg(ffmpeg_path(), args, o);
      if (run.cancelled || cancel.cancelled()) throw cancelled();
      if (!run.ok()) {
        ok = false;
        detail = "Encoding to " + std::string(f->id) + " failed: " + sidecar::ffmpeg_failure(run);
        continue;
      }
      auto committed = out.commit(r->operation == "overwrite");
      for (int n = 1; committed && *committed == sidecar::PendingOutput::kTaken && r->operation != "overwrite" && n < 1000; ++n) {
        out.retarget(copy_name(r->path, n));
        committed = out.commit(false);
      }
      if (committed) {
        ok = false;
        detail = "The output could not be saved: " + *committed;
        continue;
      }
      result["outputs"].push_back({{"outputFile", out.final_path().string()}, {"format", f->id}});
      by_format[f->id].push_back({&pt, fs::path(out.final_path()).lexically_relative(folder).string()});
    }
    if (ok && !cover_note.empty()) detail = cover_note;
    finish(ok ? "completed" : "failed", detail);
  }

  Json playlists = Json::array();
  if (!plan.formats.empty() && !by_format[plan.formats.front()].empty()) {
    if (events.progress) events.progress({{"phase", "writing-playlists"}, {"currentTrack", 0}, {"sectorsRead", 0}, {"totalSectors", 0}});
    const auto& files = by_format[plan.formats.front()];
    for (const auto& r : rows) {
      if (r.track != 0 || r.operation == "skip") continue;
      std::string text = playlist_text(r.format, files, files.front().first->album, files.front().first->album_artist);
      if (auto e = sidecar::write_file_durably(r.path, text)) continue;
      playlists.push_back({{"path", r.path}, {"format", r.format}});
    }
  }
  if (events.progress) events.progress({{"phase", "complete"}, {"currentTrack", 0}, {"sectorsRead", 0}, {"totalSectors", 0}});
  return {{"albumFolder", folder}, {"completedTrackCount", completed}, {"failedTrackCount", failed}, {"skippedTrackCount", skipped},
          {"playlists", playlists}, {"tracks", tracks}};
}

// --- commands --------------------------------------------------------------------------------------

namespace {

Json drive_json(Drive& d) {
  DriveInfo i = d.info();
  return {{"id", i.id}, {"displayName", i.display_name}, {"mediaPresent", i.media_present()},
          {"mediaType", i.media == "dvd" ? "dvd" : i.media == "cd-audio" ? "cd" : i.media}, {"device", d.device()}};
}

Json detect_cd_drives(const Json&, CommandContext&) {
  Json drives = Json::array();
  for (auto& d : list_drives()) drives.push_back(drive_json(*d));
  return {{"drives", drives}};
}

Json read_disc(const Json& payload, CommandContext&) {
  sidecar::Payload p(payload);
  auto drive = open_drive(p.text("driveId"));
  return {{"toc", toc_to_json(drive->read_toc())}};
}

Json lookup(const Json& payload, CommandContext& ctx) {
  sidecar::Payload p(payload);
  Toc toc = toc_from_json(p.raw("toc"));
  std::string size = p.choice("preferredArtSize", {"small", "large", "original"}, "large");
  std::string token = p.flag("includeDiscogs", false) ? p.optional_text("discogsToken").value_or("") : "";
  return lookup_disc(toc, size, load_services(), &ctx.cancel_token(), token);
}

Json rip_disc(const Json& payload, CommandContext& ctx) {
  sidecar::Payload p(payload);
  const Json& raw = p.raw("plan");
  if (!raw.is_object()) p.refuse("plan", "a rip plan");
  AlbumPlan plan = plan_from_json(raw);
  if (std::none_of(plan.tracks.begin(), plan.tracks.end(), [](const PlanTrack& t) { return t.include; }))
    throw CommandError{"Include at least one track to rip."};
  std::string text = plan_text(raw);
  if (p.flag("previewOnly", false)) {
    auto rows = plan_outputs(plan);
    int collisions = 0;
    for (const auto& r : rows) collisions += r.operation == "create" ? 0 : 1;
    std::lock_guard lock(held_mu);
    std::string id = "rip-review-" + std::to_string(::getpid()) + "-" + std::to_string(++next_review);
    if (held_reviews.size() >= 16) held_reviews.erase(held_reviews.begin());
    held_reviews[id] = {text, rows};
    return {{"outputPreview", {{"planId", id}, {"rows", rows_json(rows)}, {"collisionCount", collisions}, {"albumFolder", album_folder(plan)}}}};
  }
  {
    std::lock_guard lock(held_mu);
    std::string id = raw.contains("outputPlanId") && raw["outputPlanId"].is_string() ? raw["outputPlanId"].get<std::string>() : "";
    auto it = held_reviews.find(id);
    if (it == held_reviews.end() || it->second.plan_text != text)
      throw CommandError{"The output review does not match this rip; review the outputs again."};
    held_reviews.erase(it);
  }
  auto drive = open_drive(plan.drive_id);
  Toc toc = drive->read_toc();
  if (!plan.disc_id.empty() && disc_id(toc) != plan.disc_id)
    throw CommandError{"The disc in the drive is not the one that was read; read the disc again."};
  RipEvents events;
  events.progress = [&](const Json& j) { ctx.emit("rip-progress", j); };
  events.track_done = [&](const Json& j) { ctx.emit("rip-track-complete", {{"track", j}}); };
  return rip_album(*drive, toc, plan, ctx.cancel_token(), events);
}

Json cancel_group(sidecar::Server& server, const std::string& group, const Json& payload) {
  // A cancel is never refused: a payload of another form, or a reason that is not a text, gives the usual reason.
  static const Json none;
  const Json& reason = payload.is_object() ? sidecar::Payload(payload).raw("reason") : none;
  return {{"cancelled", server.cancel_group(group, reason.is_string() ? reason.get<std::string>() : "user-cancel")}};
}

// --- DVD ---------------------------------------------------------------------------------------------

double hms_seconds(const std::string& text) {
  int h = 0, m = 0;
  double s = 0;
  if (std::sscanf(text.c_str(), "%d:%d:%lf", &h, &m, &s) != 3) return 0;
  return h * 3600 + m * 60 + s;
}

DvdInfo read_dvd(Drive& drive, const sidecar::CancelToken* cancel) {
  if (auto sim = drive.simulated_dvd()) return *sim;
  std::string lsdvd = sidecar::find_program("lsdvd");
  if (lsdvd.empty()) throw CommandError{"Reading DVD titles needs lsdvd, which is not installed."};
  sidecar::ChildOptions o;
  o.timeout = std::chrono::minutes(3);
  o.cancel = cancel;
  auto r = sidecar::run_child({lsdvd, drive.device()}, o);
  if (!r.ok()) throw CommandError{"The DVD could not be read: " + sidecar::ffmpeg_failure(r)};
  DvdInfo info;
  int longest = 0;
  std::istringstream lines(r.out);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("Disc Title: ", 0) == 0) info.label = line.substr(12);
    else if (line.rfind("Longest track: ", 0) == 0) longest = std::atoi(line.c_str() + 15);
    else if (line.rfind("Title: ", 0) == 0) {
      DvdTitle t;
      t.index = std::atoi(line.c_str() + 7);
      auto len = line.find("Length: ");
      if (len != std::string::npos) t.duration_seconds = hms_seconds(line.substr(len + 8, 12));
      auto ch = line.find("Chapters: ");
      if (ch != std::string::npos) t.chapters = std::atoi(line.c_str() + ch + 10);
      t.name = "Title " + two_digits(t.index);
      info.titles.push_back(t);
    }
  }
  for (auto& t : info.titles) t.main_feature = t.index == longest;
  return info;
}

Json probe_dvd(const Json& payload, CommandContext& ctx) {
  sidecar::Payload p(payload);
  auto drive = open_drive(p.text("driveId"));
  DvdInfo info = read_dvd(*drive, &ctx.cancel_token());
  Json titles = Json::array();
  for (const auto& t : info.titles)
    titles.push_back({{"index", t.index}, {"name", t.name}, {"isMainFeature", t.main_feature}, {"durationSeconds", t.duration_seconds},
                      {"chapterCount", t.chapters}});
  return {{"info", {{"label", info.label}, {"titles", titles}}}};
}

std::string today() {
  std::time_t now = std::time(nullptr);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", std::localtime(&now));
  return buf;
}

}  // namespace

Json rip_dvd_titles(Drive& drive, const std::string& root, const std::vector<int>& indices, const std::string& tmpl,
                    const sidecar::CancelToken& cancel, const std::function<void(const Json&)>& progress) {
  if (!fs::path(root).is_absolute()) throw CommandError{"Choose an absolute output folder."};
  DvdInfo info = read_dvd(drive, &cancel);
  std::string label = safe_name_part(info.label).empty() ? "DVD" : safe_name_part(info.label);
  std::string t = tmpl.empty() ? "{discLabel}" : tmpl;
  for (auto [token, value] : {std::pair<std::string, std::string>{"{discLabel}", label}, {"{date}", today()}}) {
    std::size_t at;
    while ((at = t.find(token)) != std::string::npos) t.replace(at, token.size(), value);
  }
  fs::path base = fs::path(root).lexically_normal();
  fs::path folder = base / expand_template(t, PlanTrack{}, label);
  if (!host::lies_at_or_below(folder, base)) throw CommandError{"The folder template leads outside the output folder."};
  std::string makemkv = drive.simulated() ? "" : sidecar::find_program("makemkvcon");
  if (!drive.simulated() && makemkv.empty()) throw CommandError{"Ripping DVD titles needs MakeMKV (makemkvcon), which is not installed."};
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) throw CommandError{"The output folder could not be made: " + folder.string() + ": " + ec.message()};
  auto stopped = [&] { return CommandError{cancel.reason().empty() || cancel.reason() == "user-cancel" ? "Rip cancelled by user." : cancel.reason()}; };

  Json titles = Json::array();
  int completed = 0, failed = 0, done = 0, total = static_cast<int>(indices.size());
  for (int index : indices) {
    if (cancel.cancelled()) throw stopped();
    const DvdTitle* title = nullptr;
    for (const auto& x : info.titles)
      if (x.index == index) title = &x;
    Json row = {{"titleIndex", index}, {"titleName", title ? title->name : ""}, {"outputFile", ""}};
    progress({{"phase", "ripping"}, {"currentTitleName", title ? title->name : ""}, {"completedTitles", done},
              {"percent", total ? done * 100.0 / total : 0}});
    std::string error;
    if (!title) {
      error = "The disc has no title " + std::to_string(index) + ".";
    } else {
      std::string name = label + " - " + (safe_name_part(title->name).empty() ? "Title " + two_digits(index) : safe_name_part(title->name)) + ".mkv";
      fs::path target = folder / name;
      for (int n = 1; fs::exists(target, ec) && n < 1000; ++n) target = copy_name((folder / name).string(), n);
      sidecar::PendingOutput out(target);
      sidecar::ChildResult r;
      std::optional<std::string> taken, unreadable;
      if (drive.simulated()) {
        // The title's file is checked and read through that descriptor, by readers of media
        // containers only, as any source is.
        std::optional<sidecar::MediaSource> source;
        try {
          source.emplace(title->source, &cancel);
        } catch (const CommandError& e) {
          unreadable = e.message;
        }
        if (source) {
          sidecar::FfmpegRunOptions o;
          o.cancel = &cancel;
          o.output_fd = out.fd();
          o.input_fd = source->fd();
          std::vector<std::string> args = source->input_args();
          args.insert(args.end(), {"-map", "0", "-c", "copy", "-f", "matroska", "-y", std::string("file:") + sidecar::PendingOutput::kChildPath});
          r = sidecar::run_ffmpeg(ffmpeg_path(), args, o);
        }
      } else {
        // makemkvcon names its own file: it writes into a private folder of a new name (0700) and the
        // file is moved here.
        std::string stage_name = (folder / ".vorn-dvd-XXXXXX").string();
        if (!::mkdtemp(stage_name.data())) throw CommandError{"A private folder for the title could not be made in " + folder.string() + "."};
        fs::path stage(stage_name);
        sidecar::ChildOptions o;
        o.timeout = std::chrono::milliseconds(0);
        o.cancel = &cancel;
        o.own_group = true;
        r = sidecar::run_child({makemkv, "-r", "mkv", "dev:" + drive.device(), std::to_string(index - 1), stage.string()}, o);
        taken = "makemkvcon wrote no title file";
        for (const auto& e : fs::directory_iterator(stage, ec))
          if (e.path().extension() == ".mkv") taken = out.take_from(e.path());
        fs::remove_all(stage, ec);
      }
      if (cancel.cancelled()) throw stopped();
      if (unreadable) error = *unreadable;
      else if (!r.ok()) error = "The title could not be ripped: " + sidecar::ffmpeg_failure(r);
      else if (taken) error = "The title could not be saved: " + *taken + ".";
      else if (auto e = out.commit(false)) error = "The title could not be saved: " + *e;
      else row["outputFile"] = out.final_path().string();
    }
    row["status"] = error.empty() ? "completed" : "failed";
    if (!error.empty()) row["error"] = error;
    (error.empty() ? completed : failed)++;
    ++done;
    titles.push_back(row);
  }
  progress({{"phase", "complete"}, {"currentTitleName", ""}, {"completedTitles", done}, {"percent", 100}});
  return {{"outputFolder", folder.string()}, {"completedCount", completed}, {"failedCount", failed}, {"titles", titles}};
}

DvdInfo dvd_info(Drive& drive, const sidecar::CancelToken* cancel) { return read_dvd(drive, cancel); }

namespace {

Json rip_dvd(const Json& payload, CommandContext& ctx) {
  sidecar::Payload p(payload);
  sidecar::Payload plan = p.object("plan");
  auto drive = open_drive(plan.text("driveId"));
  std::string root = plan.text("outputRoot");
  if (!fs::path(root).is_absolute()) plan.refuse("outputRoot", "an absolute folder");
  const Json& raw = plan.raw("titleIndices");
  std::vector<int> indices;
  if (raw.is_array())
    for (const auto& i : raw)
      if (i.is_number_integer()) indices.push_back(i.get<int>());
  if (indices.empty() || indices.size() != raw.size()) plan.refuse("titleIndices", "a list of at least one title index");
  return rip_dvd_titles(*drive, root, indices, plan.optional_text("folderTemplate").value_or("{discLabel}"), ctx.cancel_token(),
                        [&](const Json& j) { ctx.emit("dvd-rip-progress", j); });
}

}  // namespace

void register_rip_commands(sidecar::Server& server) {
  server.add("detect_cd_drives", detect_cd_drives);
  server.add("read_disc", read_disc);
  server.add("lookup_disc", lookup);
  server.add("rip_disc", rip_disc, "rip");
  server.add("cancel_rip", [&server](const Json& p, CommandContext&) { return cancel_group(server, "rip", p); });
  server.add("probe_dvd", probe_dvd);
  server.add("rip_dvd", rip_dvd, "dvd-rip");
  server.add("cancel_dvd_rip", [&server](const Json& p, CommandContext&) { return cancel_group(server, "dvd-rip", p); });
  register_batch_commands(server);
}

}  // namespace audio::rip
