// Optical drives as the ripper sees them: a table of contents, raw audio sectors, CD-Text, ejecting.
// Two kinds: the machine's drives through libcdio (secure reads through libcdio-paranoia), and
// simulated drives made of disc images in folders, chosen by VORN_SIMULATED_DRIVES (tests and the
// end-to-end runs) and then the only drives there are.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/protocol.hpp"

namespace audio::rip {

inline constexpr int kSectorBytes = 2352;       // one CD audio sector: 1/75 s of 44.1 kHz stereo s16le
inline constexpr int kSectorsPerSecond = 75;
inline constexpr int kPregapSectors = 150;      // LSN 0 is two seconds into the disc
inline constexpr int kDataSessionGap = 11400;   // between an enhanced CD's audio session and its data track

struct TocTrack {
  int number = 0;
  std::int32_t first_lsn = 0;
  std::int32_t sectors = 0;
  bool data = false;
  std::string title, performer;  // CD-Text, empty when the disc has none
};

struct Toc {
  std::vector<TocTrack> tracks;
  std::int32_t leadout_lsn = 0;
  std::string title, performer;  // the album's CD-Text
};

// "cd-audio" (audio or mixed), "data", "dvd", "empty" or "unknown".
struct DriveInfo {
  std::string id, display_name, media;
  bool media_present() const { return media != "empty"; }
};

struct DvdTitle {
  int index = 0;
  std::string name;
  bool main_feature = false;
  double duration_seconds = 0;
  int chapters = 0;
  std::string source;  // simulated drives: the media file the title is made from
};

struct DvdInfo {
  std::string label;
  std::vector<DvdTitle> titles;
};

class Drive {
 public:
  virtual ~Drive() = default;
  virtual DriveInfo info() = 0;
  // Throws CommandError when there is no readable audio disc.
  virtual Toc read_toc() = 0;
  // Reads `count` audio sectors from `lsn` into `out` (count × 2352 bytes). The failure's sentence,
  // or nullopt. `secure`: the drive's own error-correcting read where it has one.
  virtual std::optional<std::string> read_audio(std::int32_t lsn, int count, char* out, bool secure) = 0;
  // Throws CommandError.
  virtual void eject() = 0;
  // The folder holding a data disc's files (empty when it is not mounted or not a data disc).
  virtual std::string data_root() = 0;
  // The device path (real drives) or image folder (simulated ones).
  virtual std::string device() const = 0;
  virtual bool simulated() const = 0;
  // Simulated drives: the DVD titles of the image. Real drives read titles with lsdvd.
  virtual std::optional<DvdInfo> simulated_dvd() { return std::nullopt; }
};

// The drives there are now; simulated ones only when VORN_SIMULATED_DRIVES names image folders.
std::vector<std::unique_ptr<Drive>> list_drives();
// The drive of an id from list_drives(); throws CommandError for an unknown one.
std::unique_ptr<Drive> open_drive(const std::string& id);

// The lookup service's disc id: SHA-1 over the first and last audio track numbers, the lead-out and
// 99 track offsets (upper-case hex), in base64 with "._-" for "+/=". An enhanced CD's data track is
// left out and its audio lead-out is the data track's start less the session gap.
std::string disc_id(const Toc& toc);
// The audio tracks' first and last numbers and the audio lead-out (in LBA, pregap included).
struct AudioSpan {
  int first = 0, last = 0;
  std::int32_t leadout_lba = 0;
};
AudioSpan audio_span(const Toc& toc);

sidecar::Json toc_to_json(const Toc& toc);
// A table of contents sent back by the page (the fields toc_to_json writes); throws CommandError.
Toc toc_from_json(const sidecar::Json& j);

}  // namespace audio::rip
