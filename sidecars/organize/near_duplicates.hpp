// Near duplicates: audio files that sound the same (an acoustic fingerprint of their first two minutes,
// compared at the best alignment), pictures that look the same (a 64-bit gradient hash of a tiny grey
// thumbnail, compared by the bits that differ) and videos that show the same clip (that hash of a few
// frames spread over them, see video_keyframes.hpp), whatever their bytes. Fingerprints and hashes are
// kept in the catalog while a file is unchanged. Every member of a group found is recorded with its
// content hash, so that an apply acts only on a group the engine found and on files not changed since.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/protocol.hpp"
#include "organize/catalog.hpp"

namespace organize {

// Two fingerprints match at this share of equal bits or more (unrelated sounds stay below 0.75).
inline constexpr double kAudioMatch = 0.85;
// Two picture hashes match with at most this many of their 64 bits differing.
inline constexpr int kPictureMaxBits = 6;

// The acoustic fingerprint of a file's first two minutes; empty when it cannot be decoded, is shorter
// than about three seconds or holds too little variation to tell it from other sounds (silence, a tone).
std::vector<std::uint32_t> audio_fingerprint(const std::string& path, const sidecar::CancelToken* cancel);
// The share of equal bits of two fingerprints at their best alignment (either may start up to about
// eight seconds later); 0 when they overlap too little.
double fingerprint_similarity(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b);
// The gradient hash of a picture, or nothing when it cannot be read, is too large to decode (then
// `skipped` says so) or is about one flat colour (its hash would match any other such picture).
std::optional<std::uint64_t> picture_hash(const std::string& path, std::string* skipped = nullptr);
// The gradient hash of a picture shrunk to 9 x 8 grey pixels (row by row): each bit says whether a
// pixel is brighter than its right-hand neighbour.
std::uint64_t gradient_hash(const std::array<double, 72>& grey);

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
