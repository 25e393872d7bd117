// Memory for decoded pictures, shared by everything an engine decodes at once (a batch's slots,
// thumbnails, previews, look-alike hashes). A picture's share is what its decoder holds at one time:
// the decoded canvas of its first page, and for decoders that build a whole frame before handing out
// lines (GIF, WebP, HEIF), that frame and its copies as well. The budget is one picture at the pixel
// limit with transparency (400 MP x 4 bytes, 1.6 GB): such a picture decodes alone, while ordinary
// photos (24 MP) fill every slot. A picture larger than the whole budget takes the whole budget.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "common/picture_header.hpp"

namespace sidecar {

inline constexpr std::uint64_t kDecodeBudget = kMaxPicturePixels * 4;

// The bytes a decoder holds while it reads a picture of width x height with `bands` samples of
// `sample_bytes` each, by the libvips loader that reads it (its type name, "VipsForeignLoadNsgifFile", or
// its nickname, "gifload_source"). With
// `shrinks`, the reader asks for a small version only: loaders that shrink on load (JPEG, WebP) then
// hold little more than that version.
std::uint64_t decode_cost(std::uint64_t width, std::uint64_t height, std::uint64_t bands, std::uint64_t sample_bytes,
                          std::string_view loader, bool shrinks = false);

// A share of the decode budget held while one picture is decoded. Shares are handed out first come,
// first served: a large picture waits until enough is free and those that come after it wait behind
// it. A thread that holds the whole budget (alone) takes no further share; any other thread holds one
// share at a time (asking for a second throws std::logic_error), and a share stays on its thread.
class DecodeShare {
 public:
  // Waits for `bytes` (at most kDecodeBudget) until they fit, or until `stop` says to give up
  // (then `held()` is false).
  explicit DecodeShare(std::uint64_t bytes, const std::function<bool()>& stop = {});
  // The whole budget: waits until nothing else is being decoded.
  static DecodeShare alone(const std::function<bool()>& stop = {}) { return DecodeShare(kDecodeBudget, stop); }
  ~DecodeShare();
  DecodeShare(DecodeShare&& other) noexcept : bytes_(other.bytes_), held_(other.held_), owned_(other.owned_) { other.owned_ = false; }
  DecodeShare(const DecodeShare&) = delete;
  DecodeShare& operator=(const DecodeShare&) = delete;
  DecodeShare& operator=(DecodeShare&&) = delete;
  bool held() const { return held_; }

 private:
  std::uint64_t bytes_ = 0;
  bool held_ = false;   // the decode may go on
  bool owned_ = false;  // taken from the budget (not covered by a share this thread holds alone)
};

}  // namespace sidecar
