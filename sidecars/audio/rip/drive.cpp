/*
 * Gives the ripper disc access behind the Drive interface, with one implementation backed by
 * folders and one by libcdio. list_drives picks between them from an environment variable, and
 * open_drive scans again to find a drive by its id. A drive's read_toc builds the Toc that
 * audio_span and disc_id work from, and toc_to_json and toc_from_json carry it out to a caller and
 * back. Both drives set themselves up on demand: the simulated one caches its layout for
 * read_audio, and the libcdio one opens handles that it keeps until it is ejected or destroyed.
 */
#include "audio/rip/drive.hpp"

#include <cdio/cdio.h>
#include <cdio/cdtext.h>
#include <cdio/mmc.h>
#include <cdio/paranoia/cdda.h>
#include <cdio/paranoia/paranoia.h>
#include <openssl/sha.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

namespace audio::rip {

namespace fs = std::filesystem;
using sidecar::CommandError;
using sidecar::Json;

namespace {

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A missing key and a value of another type both give an empty string, so callers test for empty
// and need no type checks.
std::string str(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// --- simulated drives ----------------------------------------------------------------------------
//
// A drive is a folder; its disc is <folder>/disc.json (no file: an empty tray):
//   {"kind": "cd" | "data" | "dvd", "title", "performer",
//    "tracks": [{"pcm": "<file of s16le stereo 44.1 kHz>" | "sectors": N (silence), "title", "performer"}
//               | {"data": true, "sectors": N}],
//    "badSectors": [LSN...], "sectorDelayMs": N, "dataFolder": "<folder of a data disc's files>",
//    "label", "dvdTitles": [{"name", "durationSeconds", "chapterCount", "isMainFeature", "source"}]}
// Ejecting renames the disc file to disc.json.ejected.
class SimulatedDrive : public Drive {
 public:
  explicit SimulatedDrive(fs::path folder) : folder_(std::move(folder)) {}

  // Loads without requiring a disc, so an empty tray or a broken disc.json is reported in the
  // media field and does not throw.
  DriveInfo info() override {
    DriveInfo d{"sim-" + folder_.filename().string(), "Simulated drive " + folder_.filename().string(), "empty"};
    Json disc = load(false);
    if (disc.is_null()) return d;
    std::string kind = str(disc, "kind");
    // A disc without a kind counts as an audio CD; a kind outside the three known words gives
    // "unknown".
    d.media = kind == "dvd" ? "dvd" : kind == "data" ? "data" : kind == "cd" || kind.empty() ? "cd-audio" : "unknown";
    return d;
  }

  // Lays the tracks end to end from LSN 0 and keeps the layout, bad sectors and delay in the
  // members that read_audio uses. Each track adds exactly one entry to pcm_, so the same index
  // works in both lists; an empty path there marks silence or a data track.
  Toc read_toc() override {
    Json disc = load(true);
    if (str(disc, "kind") == "dvd" || str(disc, "kind") == "data") throw CommandError{"The disc in the drive is not an audio CD."};
    Toc toc;
    toc.title = str(disc, "title");
    toc.performer = str(disc, "performer");
    std::int32_t lsn = 0;
    int number = 1;
    pcm_.clear();
    for (const auto& t : disc.value("tracks", Json::array())) {
      TocTrack track;
      track.number = number++;
      track.title = str(t, "title");
      track.performer = str(t, "performer");
      if (t.value("data", false)) {
        track.data = true;
        // The session gap comes before the data track and belongs to no track. One audio track of
        // 750 sectors followed by a data track of 300 puts the data at LSN 750 + 11400 = 12150 and
        // the lead-out at 12450.
        lsn += kDataSessionGap;
        track.sectors = static_cast<std::int32_t>(t.value("sectors", 300));
        pcm_.emplace_back();
      } else if (str(t, "pcm").empty()) {
        track.sectors = static_cast<std::int32_t>(t.value("sectors", 75));  // silence
        pcm_.emplace_back();
      } else {
        fs::path pcm = folder_ / str(t, "pcm");
        std::error_code ec;
        auto bytes = fs::file_size(pcm, ec);
        if (ec) throw CommandError{"The disc image's track file is missing: " + pcm.string()};
        // Rounds up, so a file of 2353 bytes takes 2 sectors. read_audio leaves the unfilled rest
        // of the last one as silence.
        track.sectors = static_cast<std::int32_t>((bytes + kSectorBytes - 1) / kSectorBytes);
        pcm_.push_back(pcm);
      }
      track.first_lsn = lsn;
      lsn += track.sectors;
      toc.tracks.push_back(track);
    }
    if (toc.tracks.empty()) throw CommandError{"The disc has no tracks."};
    toc.leadout_lsn = lsn;
    toc_ = toc;
    bad_.clear();
    for (const auto& s : disc.value("badSectors", Json::array()))
      if (s.is_number_integer()) bad_.push_back(s.get<std::int32_t>());
    delay_ms_ = disc.value("sectorDelayMs", 0);
    return toc;
  }

  // The secure flag makes no difference here. A range may cross several tracks: each one fills in
  // the part it shares with the request.
  std::optional<std::string> read_audio(std::int32_t lsn, int count, char* out, bool) override {
    if (toc_.tracks.empty()) read_toc();
    // One bad sector anywhere in the range fails the whole call before the buffer is touched.
    for (std::int32_t s = lsn; s < lsn + count; ++s)
      for (auto b : bad_)
        if (b == s) return "Read error at sector " + std::to_string(s) + ".";
    // The delay is per sector: with sectorDelayMs at 2, a read of 27 sectors waits 54 ms.
    if (delay_ms_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms_ * count));
    // Zeroing first is what makes silent tracks, gaps and the tail of a short file come out as
    // silence, since the loop below writes only bytes found in files.
    std::memset(out, 0, static_cast<std::size_t>(count) * kSectorBytes);
    for (std::size_t i = 0; i < toc_.tracks.size(); ++i) {
      const auto& t = toc_.tracks[i];
      // The overlap is half-open. A read of 100 sectors at LSN 700 against a track starting at 750
      // gives from 750 and to 800, written 50 sectors (117600 bytes) into the buffer.
      std::int32_t from = std::max(lsn, t.first_lsn), to = std::min(lsn + count, t.first_lsn + t.sectors);
      if (from >= to) continue;
      if (t.data) return "Sector " + std::to_string(from) + " belongs to a data track.";
      if (pcm_[i].empty()) continue;
      std::ifstream in(pcm_[i], std::ios::binary);
      in.seekg(static_cast<std::streamoff>(from - t.first_lsn) * kSectorBytes);
      in.read(out + static_cast<std::size_t>(from - lsn) * kSectorBytes, static_cast<std::streamsize>(to - from) * kSectorBytes);
      // Tests bad() and not fail(), because running out of file in a padded last sector also sets
      // the fail bit and is no error here.
      if (in.bad()) return "Read error at sector " + std::to_string(from) + ".";
    }
    return std::nullopt;
  }

  // An empty tray is no error. Clearing toc_ makes the next read_audio load the disc file again.
  void eject() override {
    std::error_code ec;
    if (fs::exists(folder_ / "disc.json", ec)) fs::rename(folder_ / "disc.json", folder_ / "disc.json.ejected", ec);
    if (ec) throw CommandError{"The drive could not be ejected: " + ec.message()};
    toc_ = {};
  }

  std::string data_root() override {
    Json disc = load(false);
    if (disc.is_null() || str(disc, "kind") != "data" || str(disc, "dataFolder").empty()) return {};
    return (folder_ / str(disc, "dataFolder")).string();
  }

  std::string device() const override { return folder_.string(); }
  bool simulated() const override { return true; }

  // Titles are numbered from 1 in the order they are listed, and a source path is taken relative
  // to the drive's folder.
  std::optional<DvdInfo> simulated_dvd() override {
    Json disc = load(true);
    if (str(disc, "kind") != "dvd") throw CommandError{"The disc in the drive is not a DVD-Video disc."};
    DvdInfo info;
    info.label = str(disc, "label");
    int index = 1;
    for (const auto& t : disc.value("dvdTitles", Json::array())) {
      DvdTitle title;
      title.index = index++;
      title.name = str(t, "name");
      title.main_feature = t.value("isMainFeature", false);
      title.duration_seconds = t.value("durationSeconds", 0.0);
      title.chapters = t.value("chapterCount", 0);
      if (!str(t, "source").empty()) title.source = (folder_ / str(t, "source")).string();
      info.titles.push_back(title);
    }
    return info;
  }

 private:
  // With required set, a missing or unparsable file throws. Without it, a missing file gives null
  // and an unparsable one gives an object of kind "unknown", which lets info() tell an empty tray
  // from an unreadable disc.
  Json load(bool required) {
    fs::path file = folder_ / "disc.json";
    std::error_code ec;
    if (!fs::exists(file, ec)) {
      if (required) throw CommandError{"There is no disc in the drive."};
      return nullptr;
    }
    // Parsing with exceptions off yields a discarded value for bad JSON, which the next line tests
    // for.
    Json j = Json::parse(read_text(file), nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
      if (required) throw CommandError{"The disc could not be read."};
      return Json::object({{"kind", "unknown"}});
    }
    return j;
  }

  fs::path folder_;
  Toc toc_;
  // Runs parallel to toc_.tracks, one path per track.
  std::vector<fs::path> pcm_;
  std::vector<std::int32_t> bad_;
  int delay_ms_ = 0;
};

// Splits the variable at colons and drops empty pieces, so "a::b" gives a and b. configured is
// true for any non-empty value, even ":" which names no folder; list_drives then returns no drives
// and does not fall back to the machine's.
std::vector<fs::path> simulated_folders(bool& configured) {
  std::vector<fs::path> out;
  const char* env = std::getenv("VORN_SIMULATED_DRIVES");
  configured = env && *env;
  if (!configured) return out;
  std::string list = env;
  std::size_t start = 0;
  // The bound includes size() so that the last piece is handled like the others; start then
  // becomes size() + 1 and ends the loop.
  while (start <= list.size()) {
    std::size_t end = list.find(':', start);
    if (end == std::string::npos) end = list.size();
    if (end > start) out.emplace_back(list.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// --- the machine's drives through libcdio -------------------------------------------------------------

// libcdio's handles are not safe to share between threads; every drive object opens its own.
class CdioDrive : public Drive {
 public:
  explicit CdioDrive(std::string device) : device_(std::move(device)) {}
  ~CdioDrive() override { close(); }

  DriveInfo info() override {
    DriveInfo d{device_, device_, "empty"};
    CdIo_t* p = handle();
    // A device that cannot be opened is "unknown", not "empty", because nothing is known about its
    // tray.
    if (!p) {
      d.media = "unknown";
      return d;
    }
    cdio_hwinfo_t hw{};
    if (cdio_get_hwinfo(p, &hw)) {
      // Trailing blanks are trimmed from the joined name. If vendor and model are both blank
      // nothing is left, and the device path stays as the display name.
      std::string name = std::string(hw.psz_vendor) + " " + hw.psz_model;
      while (!name.empty() && name.back() == ' ') name.pop_back();
      if (name.size() > 1) d.display_name = name + " (" + device_ + ")";
    }
    discmode_t mode = cdio_get_discmode(p);
    // Mixed discs count as audio, so a CD with a data track beside its audio can still be ripped.
    if (mode == CDIO_DISC_MODE_CD_DA || mode == CDIO_DISC_MODE_CD_MIXED) d.media = "cd-audio";
    else if (mode == CDIO_DISC_MODE_CD_DATA || mode == CDIO_DISC_MODE_CD_XA) d.media = "data";
    else if (cdio_is_discmode_dvd(mode)) d.media = "dvd";
    else if (mode == CDIO_DISC_MODE_NO_INFO || mode == CDIO_DISC_MODE_ERROR) d.media = "empty";
    else d.media = "unknown";
    return d;
  }

  // Takes everything from the drive's own table of contents; CD-Text is optional, and its absence
  // only leaves the names empty.
  Toc read_toc() override {
    CdIo_t* p = handle();
    if (!p) throw CommandError{"The drive " + device_ + " could not be opened."};
    track_t first = cdio_get_first_track_num(p), count = cdio_get_num_tracks(p);
    if (first == CDIO_INVALID_TRACK || count == CDIO_INVALID_TRACK || count == 0) throw CommandError{"There is no readable disc in " + device_ + "."};
    Toc toc;
    cdtext_t* text = cdio_get_cdtext(p);
    auto field = [&](cdtext_field_t f, track_t t) {
      const char* s = text ? cdtext_get_const(text, f, t) : nullptr;
      return s ? std::string(s) : std::string();
    };
    // In CD-Text, track 0 stands for the disc as a whole.
    toc.title = field(CDTEXT_FIELD_TITLE, 0);
    toc.performer = field(CDTEXT_FIELD_PERFORMER, 0);
    for (track_t t = first; t < first + count; ++t) {
      TocTrack track;
      track.number = t;
      track.first_lsn = cdio_get_track_lsn(p, t);
      // A length is the distance to the next track's start, or to the lead-out for the last one.
      // Starts at 0 and 15000 with the lead-out at 30000 give 15000 sectors each.
      track.sectors = cdio_get_track_lsn(p, t + 1 == first + count ? CDIO_CDROM_LEADOUT_TRACK : t + 1) - track.first_lsn;
      track.data = cdio_get_track_format(p, t) != TRACK_FORMAT_AUDIO;
      if (track.data && t > first) track.sectors = std::max<std::int32_t>(0, track.sectors);
      track.title = field(CDTEXT_FIELD_TITLE, t);
      track.performer = field(CDTEXT_FIELD_PERFORMER, t);
      toc.tracks.push_back(track);
    }
    // An audio track before a data track ends where the gap to the data session starts.
    for (std::size_t i = 0; i + 1 < toc.tracks.size(); ++i)
      if (!toc.tracks[i].data && toc.tracks[i + 1].data && toc.tracks[i].sectors > kDataSessionGap)
        toc.tracks[i].sectors -= kDataSessionGap;
    // This is the lead-out of the whole disc, after any data track; audio_span works out where the
    // audio ends.
    toc.leadout_lsn = cdio_get_track_lsn(p, CDIO_CDROM_LEADOUT_TRACK);
    return toc;
  }

  // A plain read goes straight to libcdio. A secure one goes through paranoia, which is set up on
  // the first such call over the same handle and then kept. On failure, sectors before the failed
  // one may already be in the buffer.
  std::optional<std::string> read_audio(std::int32_t lsn, int count, char* out, bool secure) override {
    CdIo_t* p = handle();
    if (!p) return "The drive " + device_ + " could not be opened.";
    if (!secure) {
      if (cdio_read_audio_sectors(p, out, lsn, static_cast<std::uint32_t>(count)) != DRIVER_OP_SUCCESS)
        return "Read error at sector " + std::to_string(lsn) + ".";
      return std::nullopt;
    }
    if (!paranoia_) {
      cdda_ = cdio_cddap_identify_cdio(p, CDDA_MESSAGE_FORGETIT, nullptr);
      if (!cdda_ || cdio_cddap_open(cdda_) != 0) return "The drive " + device_ + " does not allow secure reading.";
      paranoia_ = cdio_paranoia_init(cdda_);
      // Switches on all checks but takes the never-skip bit out, so an unreadable sector is given
      // up on in the end and not retried forever.
      cdio_paranoia_modeset(paranoia_, PARANOIA_MODE_FULL ^ PARANOIA_MODE_NEVERSKIP);
      next_ = -1;
    }
    // Seeks only when the request does not continue the last one, so sequential reads keep what
    // paranoia has already gathered. After 27 sectors from LSN 0, a read at 27 goes on without a
    // seek.
    if (lsn != next_) cdio_paranoia_seek(paranoia_, lsn, SEEK_SET);
    for (int i = 0; i < count; ++i) {
      bool failed = false;
      // At most 20 retries for each sector. The returned buffer belongs to paranoia and lasts only
      // until its next read, so it is copied out below.
      int16_t* buf = cdio_paranoia_read_limited(paranoia_, [](long, paranoia_cb_mode_t) {}, 20);
      // The message text is handed over to the caller and must be freed. Any text counts as a
      // failure, even when a buffer came back.
      char* err = cdio_cddap_errors(cdda_);
      if (err) {
        failed = std::strlen(err) > 0;
        cdio_cddap_free_messages(err);
      }
      if (!buf || failed) {
        // The position is not relied on after a failure: -1 makes the next read seek.
        next_ = -1;
        return "Read error at sector " + std::to_string(lsn + i) + " (secure read).";
      }
      std::memcpy(out + static_cast<std::size_t>(i) * kSectorBytes, buf, kSectorBytes);
    }
    next_ = lsn + count;
    return std::nullopt;
  }

  // Drops this object's own handles before the eject, which works from the device path. A later
  // call opens a new handle through handle().
  void eject() override {
    close();
    if (cdio_eject_media_drive(device_.c_str()) != DRIVER_OP_SUCCESS) throw CommandError{"The drive " + device_ + " could not be ejected."};
  }

  std::string data_root() override {
    std::ifstream mounts("/proc/mounts");
    std::string dev, dir, rest;
    std::error_code ec;
    // Both sides are resolved to real paths, so a link such as /dev/cdrom matches a mount of
    // /dev/sr0.
    fs::path real = fs::canonical(device_, ec);
    // The first two fields are the device and the mount folder; getline swallows the rest of the
    // line so the next round starts on a new entry.
    while (mounts >> dev >> dir && std::getline(mounts, rest)) {
      fs::path d = fs::canonical(dev, ec);
      // Entries such as proc name no real path, so canonical sets the error and they are passed
      // over.
      if (!ec && d == real) {
        // /proc/mounts writes blanks in paths as \040.
        std::string out;
        for (std::size_t i = 0; i < dir.size(); ++i) {
          if (dir[i] == '\\' && i + 3 < dir.size()) {
            // The three digits after the backslash are octal: 040 is 32, a blank. The jump of 3
            // plus the loop's own step passes all four characters.
            out += static_cast<char>(std::stoi(dir.substr(i + 1, 3), nullptr, 8));
            i += 3;
          } else {
            out += dir[i];
          }
        }
        return out;
      }
    }
    return {};
  }

  std::string device() const override { return device_; }
  bool simulated() const override { return false; }

 private:
  // Opens the device on first use. A failed open leaves the pointer null, so the next call tries
  // again.
  CdIo_t* handle() {
    if (!cdio_) cdio_ = cdio_open(device_.c_str(), DRIVER_DEVICE);
    return cdio_;
  }
  // Frees from the top down, because paranoia works on cdda_ and cdda_ on cdio_. The cdda close
  // used here leaves cdio_ alone, so it is destroyed once, below. Nulling the pointers lets the
  // destructor run this again after an eject.
  void close() {
    if (paranoia_) cdio_paranoia_free(paranoia_);
    paranoia_ = nullptr;
    if (cdda_) cdio_cddap_close_no_free_cdio(cdda_);
    cdda_ = nullptr;
    if (cdio_) cdio_destroy(cdio_);
    cdio_ = nullptr;
  }

  std::string device_;
  CdIo_t* cdio_ = nullptr;
  cdrom_drive_t* cdda_ = nullptr;
  cdrom_paranoia_t* paranoia_ = nullptr;
  // The LSN that paranoia would deliver next, or -1 when the next secure read must seek.
  std::int32_t next_ = -1;
};

// Copies the names before the list goes back to libcdio; a null list gives no drives.
std::vector<std::string> machine_drives() {
  static std::mutex mu;  // libcdio's device scan is not reentrant
  std::lock_guard lock(mu);
  std::vector<std::string> out;
  char** list = cdio_get_devices(DRIVER_DEVICE);
  for (char** d = list; d && *d; ++d) out.emplace_back(*d);
  if (list) cdio_free_device_list(list);
  return out;
}

// Turns three bytes into four characters and pads a short last group with '-'. The 20 bytes of a
// SHA-1 digest make 28 characters, the last of them one '-'.
std::string base64_disc(const unsigned char* data, std::size_t n) {
  static const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._";
  std::string out;
  for (std::size_t i = 0; i < n; i += 3) {
    unsigned v = data[i] << 16 | (i + 1 < n ? data[i + 1] << 8 : 0) | (i + 2 < n ? data[i + 2] : 0);
    out += table[(v >> 18) & 63];
    out += table[(v >> 12) & 63];
    out += i + 1 < n ? table[(v >> 6) & 63] : '-';
    out += i + 2 < n ? table[v & 63] : '-';
  }
  return out;
}

}  // namespace

// Building a drive only stores its path, so listing opens no device through these objects.
std::vector<std::unique_ptr<Drive>> list_drives() {
  std::vector<std::unique_ptr<Drive>> out;
  bool simulated = false;
  auto folders = simulated_folders(simulated);
  if (simulated) {
    for (const auto& f : folders) out.push_back(std::make_unique<SimulatedDrive>(f));
    return out;
  }
  for (const auto& d : machine_drives()) out.push_back(std::make_unique<CdioDrive>(d));
  return out;
}

// Scans on every call, so the id of a drive that has gone is refused. The id built here for a
// simulated drive must stay the same as the one info() reports: the folder /discs/one is
// "sim-one". The first match wins.
std::unique_ptr<Drive> open_drive(const std::string& id) {
  for (auto& d : list_drives()) {
    bool match = d->simulated() ? "sim-" + fs::path(d->device()).filename().string() == id : d->device() == id;
    if (match) return std::move(d);
  }
  throw CommandError{"Unknown drive: " + id + ". Rescan the drives."};
}

// Without an audio track all fields stay 0.
AudioSpan audio_span(const Toc& toc) {
  AudioSpan s;
  const TocTrack* last = nullptr;
  for (const auto& t : toc.tracks) {
    if (t.data) continue;
    // Zero means not set yet, which works because track numbers start at 1.
    if (!s.first) s.first = t.number;
    s.last = t.number;
    last = &t;
  }
  if (!last) return s;
  // After the last audio track comes either the lead-out or a data session.
  bool data_after = false;
  for (const auto& t : toc.tracks)
    if (t.data && t.number > s.last) data_after = true;
  std::int32_t leadout = toc.leadout_lsn;
  if (data_after) {
    // Only a data track directly after the last audio track moves the lead-out; data ahead of the
    // audio does not. With data starting at LSN 211400 the audio ends at 200000, so the result is
    // 200150.
    for (const auto& t : toc.tracks)
      if (t.data && t.number == s.last + 1) leadout = t.first_lsn - kDataSessionGap;
  }
  s.leadout_lba = leadout + kPregapSectors;
  return s;
}

// The hash covers the hex text, not the binary numbers: 2 + 2 + 8 + 99 × 8 = 804 characters.
// Order, width and upper case must stay exactly as they are, or every id changes and no lookup
// matches.
std::string disc_id(const Toc& toc) {
  AudioSpan s = audio_span(toc);
  char buf[16];
  std::string text;
  std::snprintf(buf, sizeof buf, "%02X", s.first);
  text += buf;
  std::snprintf(buf, sizeof buf, "%02X", s.last);
  text += buf;
  std::snprintf(buf, sizeof buf, "%08X", static_cast<unsigned>(s.leadout_lba));
  text += buf;
  // Each number from 1 to 99 gets a field, and those without an audio track stay 00000000. A track
  // at LSN 0 has offset 150 and is written 00000096.
  for (int n = 1; n <= 99; ++n) {
    unsigned offset = 0;
    for (const auto& t : toc.tracks)
      if (!t.data && t.number == n) offset = static_cast<unsigned>(t.first_lsn + kPregapSectors);
    std::snprintf(buf, sizeof buf, "%08X", offset);
    text += buf;
  }
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return base64_disc(digest, sizeof digest);
}

// The lead-out goes out as an LSN, without the pregap. cdText is left out when both of its strings
// would be empty.
Json toc_to_json(const Toc& toc) {
  Json tracks = Json::array();
  for (const auto& t : toc.tracks) {
    Json j = {{"number", t.number}, {"isDataTrack", t.data}, {"startSector", t.first_lsn}, {"sectors", t.sectors},
              {"durationSeconds", static_cast<double>(t.sectors) / kSectorsPerSecond}};
    if (!t.title.empty() || !t.performer.empty()) j["cdText"] = {{"title", t.title}, {"performer", t.performer}};
    tracks.push_back(j);
  }
  Json out = {{"mbDiscId", disc_id(toc)}, {"leadoutSector", toc.leadout_lsn}, {"tracks", tracks}};
  if (!toc.title.empty() || !toc.performer.empty()) out["cdText"] = {{"title", toc.title}, {"performer", toc.performer}};
  return out;
}

// The disc id and the durations are not read back: disc_id computes the id again from the tracks
// and the lead-out.
Toc toc_from_json(const Json& j) {
  if (!j.is_object() || !j.contains("tracks") || !j["tracks"].is_array() || j["tracks"].empty())
    throw CommandError{"Invalid payload: \"toc\" must be a table of contents from read_disc."};
  Toc toc;
  toc.leadout_lsn = j.value("leadoutSector", 0);
  if (j.contains("cdText") && j["cdText"].is_object()) {
    toc.title = str(j["cdText"], "title");
    toc.performer = str(j["cdText"], "performer");
  }
  for (const auto& t : j["tracks"]) {
    if (!t.is_object() || !t.contains("number") || !t["number"].is_number_integer())
      throw CommandError{"Invalid payload: \"toc.tracks\" must be the tracks of read_disc."};
    TocTrack track;
    track.number = t["number"].get<int>();
    // disc_id has fields for 1 to 99 only, and a 0 would look like an unset first track to
    // audio_span.
    if (track.number < 1 || track.number > 99) throw CommandError{"Invalid payload: \"toc.tracks\" must number tracks 1 to 99."};
    track.data = t.value("isDataTrack", false);
    track.first_lsn = t.value("startSector", 0);
    track.sectors = t.value("sectors", 0);
    if (t.contains("cdText") && t["cdText"].is_object()) {
      track.title = str(t["cdText"], "title");
      track.performer = str(t["cdText"], "performer");
    }
    toc.tracks.push_back(track);
  }
  return toc;
}

}  // namespace audio::rip
