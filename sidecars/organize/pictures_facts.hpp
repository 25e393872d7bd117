// What a picture tells without a model: its size in pixels, when it was taken (EXIF, its file name or
// the file's time, with how sure that is), the camera, and why it belongs on the review pile
// (screenshots, images saved from messaging apps, tiny images).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/decode_budget.hpp"
#include "common/protocol.hpp"

namespace organize {

// Starts libvips and the metadata reader once; the sentence when libvips cannot start.
std::optional<std::string> start_picture_readers();

// The sentence refusing a picture too large to decode, by the size its own header declares and then by
// the one libvips reads from it; none within the pixel limit, or when neither can be read (decoding
// then names the fault). Asked before anything decodes a user's picture; libvips must have started.
// With `share`, a picture within the limit gets its share of the engine's decode budget for decoding a
// small version of it (waited for here), held until the caller is done with its pixels; one whose
// decoder would hold more than the whole budget is refused with a sentence.
std::optional<std::string> oversized_picture(const std::string& path, std::optional<sidecar::DecodeShare>* share = nullptr);

// A small version of a picture for the organiser's gallery: at most `max_size` pixels on its longer
// side (never enlarged, turned upright by its orientation), as JPEG, or PNG when it has transparency:
// {mimeType, base64, width, height}. Throws CommandError naming the picture when it cannot be read or
// is too large to decode.
sidecar::Json picture_thumbnail(const std::string& path, int max_size);

// Whether the lower-case extension (without dot) names a picture format the analysis reads.
bool is_picture_extension(const std::string& ext);

struct PictureDate {
  std::string iso;         // "2023-07-14T10:22:03" (local time as recorded)
  std::string source;      // "exif_original", "exif", "file_name", "file_time"
  std::string confidence;  // "high", "medium", "low"
  std::string year_month() const { return iso.substr(0, 7); }
};

// The review-pile reasons, in this order of precedence.
inline constexpr const char* kReasonScreenshot = "screenshot";
inline constexpr const char* kReasonMessaging = "messaging";
inline constexpr const char* kReasonTiny = "tiny";
// Pictures whose longer side is under this many pixels are tiny.
inline constexpr int kTinyLongSide = 300;

struct PictureFacts {
  bool readable = false;  // the picture's header could be read
  std::string error;      // why not, when it could not
  int width = 0, height = 0;
  std::optional<PictureDate> date;
  std::string camera;  // "Canon EOS 5D" (make and model, the make not repeated); empty when unknown
  std::vector<std::string> reasons;  // review-pile reasons
  std::vector<std::string> signals;  // why, in words
};

// Reads a picture file. `mtime_ns` is the file's modification time (the date of last resort).
PictureFacts read_picture_facts(const std::string& path, std::int64_t mtime_ns);

// A date in a file name ("IMG_20230714_102203.jpg", "WhatsApp Image 2023-07-14 at 10.22.03.jpeg",
// "Screenshot 2023-07-14 at 10.22.03.png", ...); nullopt when it holds none that is plausible.
std::optional<std::string> date_from_file_name(const std::string& name);
// The messaging app a file name or folder points to ("WhatsApp", "Telegram", ...); empty when none.
std::string messaging_app_of(const std::string& path);
// Whether the file name reads as a screenshot's.
bool screenshot_name(const std::string& name);

}  // namespace organize
