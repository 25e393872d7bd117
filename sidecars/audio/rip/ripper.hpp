// Ripping one audio CD: the album plan the page reviews, the output names it makes from the templates
// (always inside the output root), reading each track (secure mode reads every block twice and
// compares), encoding it with the audio engine's encoders under a temporary name that is renamed into
// place, and the playlists. The interactive rip and auto-rip both use it.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "audio/rip/drive.hpp"
#include "common/protocol.hpp"

namespace audio::rip {

struct PlanTrack {
  int number = 0;
  bool include = true;
  std::string title, artist, album, album_artist, year, genre;
  int track_total = 0, disc_number = 0, disc_total = 0;
};

struct AlbumPlan {
  std::string drive_id, disc_id, output_root;
  std::string conflict_policy = "rename";  // rename, skip, overwrite
  std::vector<PlanTrack> tracks;
  std::vector<std::string> formats;  // engine format ids
  bool embed_art = true;
  std::string art_url;
  std::vector<std::string> playlists;  // m3u8, pls, cue
  std::string folder_template = "{albumArtist}/{album} ({year})";
  std::string file_template = "{trackNumber} - {title}";
  bool secure = true;
};

// Reads a plan sent by the page; throws CommandError naming the field.
AlbumPlan plan_from_json(const sidecar::Json& plan);
// The plan of a disc and a match (auto-rip): every audio track included.
AlbumPlan plan_from_match(const Toc& toc, const sidecar::Json& match);

struct OutputRow {
  std::string operation;  // create, overwrite, rename, skip
  std::string path;
  int track = 0;          // 0 for a playlist
  std::string format;     // output format id or playlist format
};

// The album folder and every output of the plan with what will happen to it; throws CommandError
// for a plan without a usable output root.
std::string album_folder(const AlbumPlan& plan);
std::vector<OutputRow> plan_outputs(const AlbumPlan& plan);

// The user's music folder (the desktop's XDG_MUSIC_DIR, else ~/Music): where rips go by default.
std::string music_folder();

// A value put into a file or folder name: separators, control and reserved characters become "_",
// leading dots and blanks and trailing dots and blanks go, so it cannot name a parent or a hidden file.
std::string safe_name_part(const std::string& value);
// The relative path a template gives (segments of "/"); segments that end empty, "." or ".." are dropped.
std::string expand_template(const std::string& tmpl, const PlanTrack& values, const std::string& fallback);

struct RipEvents {
  std::function<void(const sidecar::Json& progress)> progress;  // RipProgress
  std::function<void(const sidecar::Json& track)> track_done;   // RipTrackResult
};

// Rips the plan's included tracks from the drive; answers the RipRunResult. A cancel throws
// CommandError "Rip cancelled by user." (or the token's other reason) and leaves no final file of the
// track it stopped in.
sidecar::Json rip_album(Drive& drive, const Toc& toc, const AlbumPlan& plan, const sidecar::CancelToken& cancel,
                        const RipEvents& events);

// Rips DVD titles to MKV files under `root` (the folder from the template's {discLabel} and {date});
// answers the DvdRunResult.
sidecar::Json rip_dvd_titles(Drive& drive, const std::string& root, const std::vector<int>& indices, const std::string& tmpl,
                             const sidecar::CancelToken& cancel, const std::function<void(const sidecar::Json&)>& progress);
// The titles of the DVD in the drive (lsdvd, or the simulated image); throws CommandError.
DvdInfo dvd_info(Drive& drive, const sidecar::CancelToken* cancel);

void register_rip_commands(sidecar::Server& server);

// Auto-rip commands (batch.cpp).
void register_batch_commands(sidecar::Server& server);

}  // namespace audio::rip
