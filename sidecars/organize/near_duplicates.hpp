// Near duplicates: audio files that sound the same (an acoustic fingerprint of their first two minutes,
// compared at the best alignment), pictures that look the same (a 64-bit gradient hash of a tiny grey
// thumbnail, compared by the bits that differ, and the grey of its regions, compared one by one; pictures
// whose decoded pixels are the same always, whatever their metadata) and videos that show the same clip (that hash of a few
// frames spread over them, see video_keyframes.hpp), whatever their bytes. Fingerprints and hashes are
// kept in the catalog while a file is unchanged. Every member of a group found is recorded with its
// content hash, so that an apply acts only on a group the engine found and on files not changed since.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/protocol.hpp"
#include "organize/catalog.hpp"

namespace organize {

// Two fingerprints match at this share of equal bits or more over their overlap (unrelated sounds stay
// below 0.75), with seconds that agree over this share of the longer of the two: songs that only share a
// loop or a passage are not copies of each other.
inline constexpr double kAudioMatch = 0.8;
inline constexpr double kAudioCoverage = 0.8;
// Two picture hashes match with at most this many of their 64 bits differing.
inline constexpr int kPictureMaxBits = 6;
// Pictures are also compared region by region: the grey mean of each of 18 x 16 regions, measured from
// the picture's own mean brightness. Two pictures look the same only when no region differs by more
// than kRegionStep (of 255): resized and recompressed copies stay within a few steps, while a burst of
// shots of one scene, alike overall, differs clearly where something moved.
inline constexpr int kRegionColumns = 18, kRegionRows = 16;
inline constexpr double kRegionStep = 16;
using PictureRegions = std::array<std::uint8_t, kRegionColumns * kRegionRows>;

// The acoustic fingerprint of a file's first two minutes; empty when it cannot be decoded, is shorter
// than about three seconds or holds too little variation to tell it from other sounds (silence, a tone).
std::vector<std::uint32_t> audio_fingerprint(const std::string& path, const sidecar::CancelToken* cancel);
struct FingerprintAgreement {
  double similarity = 0;  // the share of equal bits at the best alignment
  double coverage = 0;    // the share of the longer fingerprint whose seconds agree, at the best alignment
};
// How two fingerprints agree, either starting up to about eight seconds later than the other; zeros when
// they overlap too little.
FingerprintAgreement fingerprint_agreement(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b);
double fingerprint_similarity(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b);
// Whether two fingerprints (and the lengths of their files, when known) are of the same recording.
bool same_recording(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b, std::optional<double> seconds_a,
                    std::optional<double> seconds_b);
// What a picture looks like, turned upright by its orientation: its gradient hash and its regions,
// when it holds detail enough for the hash to tell it from other pictures (not one colour, a gradient,
// stripes, a dim photo); and, whatever its detail, a sketch of its decoded pixels as stored: their size,
// and a digest of a small version of them before any turn. Pictures with the same decoded pixels have
// the same sketch, whatever their metadata (camera data, orientation); the pixels themselves tell which
// pictures of one sketch are the same (decoded_pixels_digest).
struct PictureLook {
  bool detailed = false;
  std::uint64_t hash = 0;
  PictureRegions regions{};
  std::string sketch;
};
// The look of a picture, or nothing when it cannot be read or is too large to decode (then `skipped`
// says so).
std::optional<PictureLook> picture_look(const std::string& path, std::string* skipped = nullptr);
// A digest of every decoded pixel of a picture as stored (not turned by its orientation) with its
// size, bands and sample format; nothing when it cannot be read or is too large to decode.
std::optional<std::string> decoded_pixels_digest(const std::string& path);
// Whether two pictures' regions agree everywhere (see kRegionStep).
bool regions_agree(const PictureRegions& a, const PictureRegions& b);
// The gradient hash of a picture shrunk to 9 x 8 grey pixels (row by row): each bit says whether a
// pixel is brighter than its right-hand neighbour.
std::uint64_t gradient_hash(const std::array<double, 72>& grey);
// Whether such a grey picture steps both up and down, across and down: only then does its gradient hash
// say what it shows.
bool enough_detail(const std::array<double, 72>& grey);

// Groups by complete linkage: pairs are taken from the closest on, and two groups become one only when
// every member of one matches every member of the other. A file is never pulled into a group through a
// neighbour that happens to look like both.
class CompleteLinkage {
 public:
  // `a` and `b` match at `closeness` (higher is closer).
  void match(std::size_t a, std::size_t b, double closeness);
  // The groups of two or more, each member once.
  std::vector<std::vector<std::size_t>> groups();

 private:
  struct Pair {
    double closeness;
    std::size_t a, b;
  };
  std::set<std::pair<std::size_t, std::size_t>> matches_;
  std::vector<Pair> pairs_;
};

struct NearInput {
  const std::vector<Catalog::IndexedFile>* files = nullptr;
  const std::vector<std::string>* kinds = nullptr;           // per file: "audio", "image", ...
  const std::vector<std::optional<sidecar::Json>>* probes = nullptr;  // per file, when probed
  std::vector<char> skip;                                    // per file: already a copy in an exact group
};

// The near-duplicate clusters (DuplicateCluster records, strategy "audio-fingerprint",
// "perceptual-image-hash" or "video-keyframe-hash") among the input's audio, picture and video files,
// reporting progress as (done, of, path); files that cannot be read are named in `warnings`.
sidecar::Json near_duplicate_clusters(Catalog& catalog, const NearInput& input, sidecar::CommandContext& ctx,
                                      const std::function<void(std::size_t, std::size_t, const std::string&)>& progress,
                                      std::vector<std::string>& warnings);

// Whether `path` may be acted on as a member of the near-duplicate cluster `cluster_id`: nothing when it
// is the file the engine put in that cluster, unchanged to the byte; else the reason to leave it.
std::optional<std::string> near_member_problem(Catalog& catalog, const std::string& cluster_id, const std::string& path,
                                               const sidecar::CancelToken* cancel);

}  // namespace organize
