// Near duplicates of video: a few frames spread evenly over a video, each shrunk to a tiny grey
// picture and hashed like a picture (the 64-bit gradient hash), make up the video's signature. Two
// videos are the same clip when their lengths agree and their frames look alike at the same places,
// whatever their frame size, bit rate, codec or container.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/protocol.hpp"

namespace organize {

// Frames looked at per video, at 1/9, 2/9, ... 8/9 of its length.
inline constexpr int kVideoFrames = 8;

struct VideoSignature {
  double duration = 0;                // seconds
  std::vector<std::uint64_t> hashes;  // one per frame looked at, in time order
  std::uint32_t plain = 0;            // bit k: frame k is about one flat colour, its hash tells nothing

  sidecar::Json to_json() const;
  // Nothing when `j` is not a signature (a file that could not be read is stored as an empty object).
  static std::optional<VideoSignature> from_json(const sidecar::Json& j);
};

// The signature of a video's first video stream (cover pictures are not video), its frames taken as
// shown (a video stored sideways is turned as its header says); nothing when the file cannot be
// decoded, has no known length, its frames are smaller than 9 x 8 pixels, or a cancel came.
std::optional<VideoSignature> video_signature(const std::string& path, const sidecar::CancelToken* cancel);

// How alike two videos are (1 - the share of differing hash bits over the frames that show something)
// when they are the same clip, else nothing: their lengths differ by more than a second (or a
// thousandth of the longer), a frame that shows something in one is flat in the other or its hash
// differs in more bits than two pictures may, or fewer than four frames of either show anything (a
// black or single-colour video looks like any other). One such frame may disagree: the two lengths
// are a little apart, so a frame of one may fall on the other side of a cut.
std::optional<double> video_similarity(const VideoSignature& a, const VideoSignature& b);

// Calls `join` for each pair of `videos` (indices into `signatures`) that are the same clip; only
// videos whose lengths agree are compared.
void join_similar_videos(const std::vector<std::size_t>& videos,
                         const std::vector<std::optional<VideoSignature>>& signatures,
                         const std::function<void(std::size_t, std::size_t)>& join,
                         const std::function<bool()>& cancelled);

}  // namespace organize
