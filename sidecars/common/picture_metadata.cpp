/*
 * Classifies the metadata of a picture by its key names and removes chosen fields from XMP
 * packets. Reading and trimming share the same two key tests, so a field reported as a place or a
 * device is also one that trimming takes out. Both go through exiv2's XMP toolkit, which has to be
 * started once beforehand with the lock it takes around its work. A failed read yields an empty
 * summary, while a failed trim throws.
 */
#include "common/picture_metadata.hpp"

// exiv2 0.27's headers still use std::auto_ptr.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <exiv2/exiv2.hpp>
#pragma GCC diagnostic pop

#include <algorithm>
#include <mutex>

#include "common/protocol.hpp"

namespace sidecar {

namespace {

bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// The fields that identify the camera, the lens and their owner's device (EXIF and XMP names).
bool device_field(const std::string& key) {
  static const char* names[] = {"Make", "Model", "SerialNumber", "BodySerialNumber", "LensSerialNumber", "LensMake",
                                "LensModel", "CameraOwnerName", "HostComputer", "ImageUniqueID", "Lens", "LensID",
                                "InternalSerialNumber", "OwnerName"};
  // Only the part after the last dot counts: "Exif.Image.Model" gives "Model" and matches. Without
  // a dot, rfind gives npos, and npos + 1 wraps to 0, so the whole key is compared.
  std::string tag = key.substr(key.rfind('.') + 1);
  return std::find_if(std::begin(names), std::end(names), [&](const char* n) { return tag == n; }) != std::end(names);
}

bool gps_field(const std::string& key) {
  return starts_with(key, "Exif.GPSInfo.") || starts_with(key, "Xmp.exif.GPS") || key == "Xmp.photoshop.City" ||
         key == "Xmp.photoshop.State" || key == "Xmp.photoshop.Country" || starts_with(key, "Xmp.iptc.Location") ||
         starts_with(key, "Xmp.iptcExt.Location");
}

}  // namespace

void start_metadata() {
  Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
  // The XMP toolkit is not thread-safe by itself: it takes this lock around its work, since plans read
  // metadata and conversions trim XMP on several threads at once.
  static std::recursive_mutex toolkit;  // recursive, in case the toolkit takes it again inside its work
  // The toolkit keeps the pointer to the lock and calls back with it later, which is why the lock
  // is static and not a local of this call.
  Exiv2::XmpParser::initialize(
      [](void* data, bool lock) {
        auto* mu = static_cast<std::recursive_mutex*>(data);
        lock ? mu->lock() : mu->unlock();
      },
      &toolkit);
}

std::string metadata_engine() { return std::string("exiv2 ") + Exiv2::version(); }

std::vector<std::string> MetadataSummary::kinds() const {
  std::vector<std::string> out;
  if (camera) out.push_back("camera");
  if (date) out.push_back("date taken");
  if (gps) out.push_back("GPS position");
  if (owner) out.push_back("copyright or author");
  return out;
}

MetadataSummary read_metadata(const std::string& path) {
  MetadataSummary s;
  try {
    auto image = Exiv2::ImageFactory::open(path, false);
    if (!image.get()) return s;
    image->readMetadata();
    s.readable = true;
    s.icc = image->iccProfileDefined();
    // Flags are only ever switched on, so one matching key among many is enough, and one key may
    // set several.
    auto note = [&](const std::string& key) {
      s.gps |= gps_field(key);
      s.camera |= device_field(key);
      s.date |= key == "Exif.Photo.DateTimeOriginal" || key == "Xmp.exif.DateTimeOriginal" || key == "Xmp.photoshop.DateCreated";
      s.owner |= key == "Exif.Image.Copyright" || key == "Exif.Image.Artist" || key == "Xmp.dc.rights" ||
                 key == "Xmp.dc.creator" || key == "Iptc.Application2.Copyright" || key == "Iptc.Application2.Byline";
    };
    for (const auto& d : image->exifData()) note(d.key()), ++s.exif;
    for (const auto& d : image->iptcData()) note(d.key()), ++s.iptc;
    for (const auto& d : image->xmpData()) note(d.key()), ++s.xmp;
  } catch (const std::exception&) {
    // `readable` and some counts may already be set when a later step throws; resetting everything
    // keeps a half-read file from passing as a readable one.
    s = MetadataSummary{};
  }
  return s;
}

std::optional<std::string> trim_xmp(const std::string& packet, bool gps, bool device) {
  Exiv2::XmpData data;
  if (Exiv2::XmpParser::decode(data, packet) != 0) throw CommandError{"The picture's XMP metadata is damaged."};
  auto before = static_cast<std::size_t>(data.count());
  for (auto it = data.begin(); it != data.end();) {
    const std::string key = it->key();
    // erase returns the iterator after the removed field, so the loop advances by itself only when
    // it keeps one; advancing in both cases would skip fields.
    if ((gps && gps_field(key)) || (device && device_field(key))) it = data.erase(it);
    else ++it;
  }
  // An equal count means nothing matched, and the packet is not encoded again.
  if (static_cast<std::size_t>(data.count()) == before) return std::nullopt;
  std::string out;
  if (Exiv2::XmpParser::encode(out, data, Exiv2::XmpParser::omitPacketWrapper) != 0)
    throw CommandError{"Could not write the trimmed XMP metadata."};
  return out;
}

}  // namespace sidecar
