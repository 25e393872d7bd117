// Picture metadata read and edited through exiv2: what a file carries (EXIF, IPTC, XMP, a colour
// profile), for the picture engine's findings and the organiser's picture facts, and XMP packets
// trimmed of their place and device fields.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace sidecar {

// Once, before any other thread reads metadata (the XMP toolkit is not safe to start concurrently).
void start_metadata();
// "exiv2 <version>".
std::string metadata_engine();

struct MetadataSummary {
  bool readable = false;  // exiv2 knows the format and could read the file
  std::size_t exif = 0, iptc = 0, xmp = 0;  // fields in each block
  bool gps = false, camera = false, date = false, owner = false;  // what the fields tell
  bool icc = false;  // an embedded colour profile
  // The kinds of information present, in words ("GPS position", "camera", …).
  std::vector<std::string> kinds() const;
};
// Never throws: a file exiv2 cannot read gives `readable` false.
MetadataSummary read_metadata(const std::string& path);

// The XMP packet without its GPS fields (`gps`) and/or the fields naming the camera, lens and their
// serial numbers (`device`); nullopt when nothing was removed. Throws CommandError on a damaged packet.
std::optional<std::string> trim_xmp(const std::string& packet, bool gps, bool device);

}  // namespace sidecar
