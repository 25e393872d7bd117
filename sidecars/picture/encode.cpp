// One picture through libvips: opened with its faults named (empty, unreadable, truncated, too many
// pixels), turned by its orientation, resized (shrink-on-load where the format allows), brought to
// sRGB, its metadata trimmed, and written by the output format's saver at the chosen quality.
#include <sys/stat.h>
#include <unistd.h>
#include <vips/vips.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "common/folder_walk.hpp"
#include "common/picture_metadata.hpp"
#include "common/regular_file.hpp"
#include "host/text.hpp"
#include "picture/picture_engine.hpp"

namespace picture {

using sidecar::CommandError;
using sidecar::Json;

ImageRef::~ImageRef() { reset(); }
ImageRef& ImageRef::operator=(ImageRef&& other) noexcept {
  if (this != &other) {
    reset(other.image_);
    other.image_ = nullptr;
  }
  return *this;
}
void ImageRef::reset(VipsImage* image) {
  if (image_) g_object_unref(image_);
  image_ = image;
}

// Watermark: a text or a picture laid over the output at the chosen place and opacity.
void apply_watermark(ImageRef& img, const Json& wm);

namespace {

std::string file_name(const std::string& path) { return std::filesystem::path(path).filename().string(); }

// The quality control of a format: its scale, its default and whether it has a lossless mode.
struct Constraint {
  const char* format;
  double min, max, def;
  bool lossless;
};
constexpr Constraint kConstraints[] = {
    {"jpeg", 2, 31, 6, false}, {"png", 0, 9, 6, false},  {"webp", 0, 100, 85, true},
    {"avif", 0, 63, 9, true},  {"heic", 0, 51, 8, true}, {"jxl", 0, 15, 2.3, true},
};
const Constraint* constraint(const std::string& format) {
  for (const auto& c : kConstraints)
    if (format == c.format) return &c;
  return nullptr;
}

// Replaces `img` by the result of an operation that wrote `out`, or throws with the operation's error.
void step(ImageRef& img, ImageRef& out, int rc, const std::string& what) {
  if (rc != 0) throw PictureFailure{{what + "."}, vips_problem()};
  img = std::move(out);
}

bool field_has_prefix(VipsImage* image, const std::vector<std::string>& prefixes, const std::vector<std::string>& names,
                      std::vector<std::string>& found) {
  char** fields = vips_image_get_fields(image);
  for (char** f = fields; f && *f; ++f) {
    std::string name = *f;
    bool hit = std::find(names.begin(), names.end(), name) != names.end();
    for (const auto& p : prefixes) hit = hit || name.rfind(p, 0) == 0;
    if (hit) found.push_back(name);
  }
  g_strfreev(fields);
  return !found.empty();
}

// The metadata blocks a picture carries into its saver: EXIF (its block and the fields libvips reads
// from it), XMP, IPTC and Photoshop's resources (which may repeat the other three).
bool metadata_field(const std::string& name) {
  return name.rfind("exif-", 0) == 0 || name == "xmp-data" || name == "iptc-data" || name == "photoshop-data";
}

// Removes GPS and/or the fields that identify the camera and its owner (copyright and artist stay).
// "Strip all" removes every block here rather than leave it to the savers: not every saver honours
// its strip option.
void trim_metadata(ImageRef& img, const EncodeSettings& s) {
  if (s.metadata_mode == "strip-all") {
    std::vector<std::string> found;
    char** fields = vips_image_get_fields(img.get());
    for (char** f = fields; f && *f; ++f)
      if (metadata_field(*f)) found.emplace_back(*f);
    g_strfreev(fields);
    if (found.empty()) return;
    ImageRef copy;
    step(img, copy, vips_copy(img.get(), copy.out(), nullptr), "Could not copy the picture's metadata");
    for (const auto& name : found) vips_image_remove(img.get(), name.c_str());
    return;
  }
  bool safe = s.metadata_mode == "safe";
  std::vector<std::string> prefixes, names;
  if (s.strip_gps || safe) prefixes.push_back("exif-ifd3-");  // the GPS directory
  if (s.strip_device || safe)
    names = {"exif-ifd0-Make", "exif-ifd0-Model", "exif-ifd0-HostComputer", "exif-ifd2-BodySerialNumber",
             "exif-ifd2-LensSerialNumber", "exif-ifd2-CameraOwnerName", "exif-ifd2-LensMake", "exif-ifd2-LensModel",
             "exif-ifd2-ImageUniqueID"};
  bool has_xmp = vips_image_get_typeof(img.get(), "xmp-data") != 0;
  bool drop_xmp = safe && has_xmp;  // XMP may repeat the place
  // Otherwise XMP keeps its other fields and loses those it repeats the place or the camera in.
  std::optional<std::string> trimmed_xmp;
  if (has_xmp && !safe && (s.strip_gps || s.strip_device)) {
    const void* data = nullptr;
    size_t len = 0;
    if (vips_image_get_blob(img.get(), "xmp-data", &data, &len) == 0)
      trimmed_xmp = sidecar::trim_xmp(std::string(static_cast<const char*>(data), len), s.strip_gps, s.strip_device);
  }
  std::vector<std::string> found;
  if (!field_has_prefix(img.get(), prefixes, names, found) && !drop_xmp && !trimmed_xmp) return;
  ImageRef copy;
  step(img, copy, vips_copy(img.get(), copy.out(), nullptr), "Could not copy the picture's metadata");
  for (const auto& name : found) vips_image_remove(img.get(), name.c_str());
  if (drop_xmp) vips_image_remove(img.get(), "xmp-data");
  if (trimmed_xmp) vips_image_set_blob_copy(img.get(), "xmp-data", trimmed_xmp->data(), trimmed_xmp->size());
}

int vips_kernel(const std::string& filter) {
  if (filter == "bicubic") return VIPS_KERNEL_CUBIC;
  if (filter == "bilinear") return VIPS_KERNEL_LINEAR;
  if (filter == "neighbor") return VIPS_KERNEL_NEAREST;
  return VIPS_KERNEL_LANCZOS3;
}

// The box a resize aims at for a source of w × h (after turning): {width, height, force, crop, pad}.
struct Target {
  int width = 0, height = 0;
  bool force = false, crop = false, pad = false;
};
std::optional<Target> resize_target(const EncodeSettings& s, int w, int h) {
  Target t;
  if (s.resize_mode == "none") return std::nullopt;
  if (s.resize_mode == "percent") {
    t.width = std::max(1, static_cast<int>(std::lround(w * s.percent / 100)));
    t.height = std::max(1, static_cast<int>(std::lround(h * s.percent / 100)));
    t.force = true;
    return t;
  }
  t.width = s.width > 0 ? s.width : (s.resize_mode == "fit" ? VIPS_MAX_COORD : w);
  t.height = s.height > 0 ? s.height : (s.resize_mode == "fit" ? VIPS_MAX_COORD : h);
  t.force = s.resize_mode == "stretch";
  t.crop = s.resize_mode == "fill";
  t.pad = s.resize_mode == "exact";
  return t;
}

// Fits, fills (centre crop) or stretches `img` into the target with the chosen kernel.
void resize_with_kernel(ImageRef& img, const Target& t, const EncodeSettings& s) {
  double w = vips_image_get_width(img.get()), h = vips_image_get_height(img.get());
  double sx = t.width / w, sy = t.height / h;
  if (!t.force) sx = sy = t.crop ? std::max(sx, sy) : std::min(sx, sy);
  if (s.no_upscale) sx = std::min(sx, 1.0), sy = std::min(sy, 1.0);
  if (sx != 1.0 || sy != 1.0) {
    ImageRef out;
    step(img, out, vips_resize(img.get(), out.out(), sx, "vscale", sy, "kernel", vips_kernel(s.filter), nullptr),
         "Could not resize the picture");
  }
  if (t.crop) {
    int cw = std::min(t.width, vips_image_get_width(img.get())), ch = std::min(t.height, vips_image_get_height(img.get()));
    ImageRef out;
    step(img, out, vips_smartcrop(img.get(), out.out(), cw, ch, "interesting", VIPS_INTERESTING_CENTRE, nullptr),
         "Could not crop the picture");
  }
}

void pad_to(ImageRef& img, const Target& t) {
  int w = vips_image_get_width(img.get()), h = vips_image_get_height(img.get());
  if (w >= t.width && h >= t.height) return;
  ImageRef out;
  step(img, out,
       vips_gravity(img.get(), out.out(), VIPS_COMPASS_DIRECTION_CENTRE, std::max(w, t.width), std::max(h, t.height),
                    "extend", VIPS_EXTEND_BACKGROUND, nullptr),
       "Could not pad the picture");
}

// The value of full intensity (and of an opaque alpha) in a picture's own scale.
double full_scale(VipsImage* image) {
  switch (vips_image_get_interpretation(image)) {
    case VIPS_INTERPRETATION_RGB16:
    case VIPS_INTERPRETATION_GREY16:
      return 65535;
    case VIPS_INTERPRETATION_scRGB:
      return 1;
    default:
      return vips_image_get_format(image) == VIPS_FORMAT_USHORT ? 65535 : 255;
  }
}

double quality_value(const EncodeSettings& s, double min, double max, double def) {
  double q = s.quality < 0 ? def : s.quality;
  return std::clamp(q, min, max);
}

std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Writes an output again with its metadata put right (the output is still under its temporary name).
void rewrite(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out.flush()) throw PictureFailure{{"This picture's output could not be written."}, path + ": " + std::strerror(errno)};
}

// Puts a WebP's metadata chunks right after libvips wrote it. libvips writes the EXIF chunk as a
// JPEG's APP1 segment ("Exif\0\0" before the TIFF block), which readers take for a damaged header:
// the prefix is removed. It also writes an EXIF chunk of its own fields under "strip": with `strip`,
// the EXIF and XMP chunks are dropped and the VP8X header no longer announces them. A file that is
// not a whole RIFF container is left as it is.
void tidy_webp(const std::string& path, bool strip) {
  std::string data = file_bytes(path);
  auto u32 = [&](std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(data[at + i]);
    return v;
  };
  auto le32 = [](std::uint32_t v) {
    std::string b(4, '\0');
    for (int i = 0; i < 4; ++i) b[i] = static_cast<char>(v >> (8 * i) & 255);
    return b;
  };
  if (data.size() < 12 || data.compare(0, 4, "RIFF") != 0 || data.compare(8, 4, "WEBP") != 0) return;
  static const std::string prefix("Exif\0\0", 6);
  std::string body;
  bool changed = false;
  std::size_t vp8x = std::string::npos;  // where the VP8X payload lands in the new body
  for (std::size_t at = 12; at < data.size();) {
    if (data.size() - at < 8) return;
    std::uint32_t size = u32(at + 4);
    if (size > data.size() - at - 8) return;
    std::string type = data.substr(at, 4), payload = data.substr(at + 8, size);
    at += 8 + size + (size & 1);
    if (strip && (type == "EXIF" || type == "XMP ")) {
      changed = true;
      continue;
    }
    if (type == "EXIF" && payload.compare(0, prefix.size(), prefix) == 0) {
      payload.erase(0, prefix.size());
      changed = true;
    }
    if (type == "VP8X") vp8x = body.size() + 8;
    body += type + le32(static_cast<std::uint32_t>(payload.size())) + payload;
    if (payload.size() & 1) body += '\0';
  }
  if (!changed) return;
  if (strip && vp8x != std::string::npos) body[vp8x] = static_cast<char>(body[vp8x] & ~0x0c);  // the EXIF and XMP flags
  rewrite(path, "RIFF" + le32(static_cast<std::uint32_t>(body.size() + 4)) + "WEBP" + body);
}

// PNG's chunk checksum (CRC-32 of the type and the data).
std::uint32_t png_crc(const std::string& bytes) {
  std::uint32_t c = 0xffffffffu;
  for (unsigned char b : bytes) {
    c ^= b;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1)));
  }
  return c ^ 0xffffffffu;
}

// Puts a PNG's metadata chunks right after libvips wrote it: the EXIF and text chunks (where XMP lives)
// move ahead of the pixel data, where every reader looks for them, and the EXIF chunk loses the
// "Exif\0\0" prefix of a JPEG segment that libvips puts before its TIFF block (and its second copy). A file that is not a
// whole PNG is left as it is.
void tidy_png(const std::string& path) {
  std::string data = file_bytes(path);
  static const std::string signature("\x89PNG\r\n\x1a\n", 8);
  if (data.compare(0, signature.size(), signature) != 0) return;
  std::string before, pixels, moved, after;  // chunks before the first IDAT, the IDATs, metadata found later, the rest
  bool fixed = false;
  int exif = 0;
  for (std::size_t at = signature.size(); at < data.size();) {
    if (data.size() - at < 12) return;
    std::uint32_t size = 0;
    for (int i = 0; i < 4; ++i) size = size << 8 | static_cast<unsigned char>(data[at + i]);
    if (size > data.size() - at - 12) return;
    std::string type = data.substr(at + 4, 4), chunk = data.substr(at, 12 + size);
    at += 12 + size;
    static const std::string prefix("Exif\0\0", 6);
    if (type == "eXIf" && chunk.compare(8, prefix.size(), prefix) == 0) {
      std::string body = type + chunk.substr(8 + prefix.size(), size - prefix.size());
      auto be32 = [](std::uint32_t v) {
        return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16 & 255), static_cast<char>(v >> 8 & 255),
                           static_cast<char>(v & 255)};
      };
      chunk = be32(static_cast<std::uint32_t>(body.size() - 4)) + body + be32(png_crc(body));
      fixed = true;
    }
    bool metadata = type == "eXIf" || type == "tEXt" || type == "zTXt" || type == "iTXt";
    if (type == "eXIf" && exif++) {  // a PNG holds one EXIF chunk; libvips may write a second after the pixels
      fixed = true;
      continue;
    }
    if (type == "IDAT" && after.empty()) pixels += chunk;
    else if (pixels.empty()) before += chunk;
    else if (metadata) moved += chunk;
    else after += chunk;
  }
  if (moved.empty() && !fixed) return;
  rewrite(path, signature + before + moved + pixels + after);
}

// Converts a picture to sRGB through its embedded profile (a CMYK picture whose profile cannot be used
// through the built-in press profile), at its own depth; a grey picture stays grey. The result carries
// the sRGB profile.
void convert_to_srgb(ImageRef& img, bool cmyk) {
  const bool grey = vips_image_get_bands(img.get()) - (vips_image_hasalpha(img.get()) ? 1 : 0) == 1;
  const bool deep = vips_image_get_format(img.get()) == VIPS_FORMAT_USHORT;
  ImageRef out;
  const int rc = vips_icc_transform(img.get(), out.out(), "srgb", "embedded", TRUE, "input_profile", cmyk ? "cmyk" : "srgb", "depth",
                                    deep ? 16 : 8, nullptr);
  // A grey picture's numbers are its grey levels: with a profile that cannot be used, they stay as they are.
  if (rc != 0 && grey) {
    vips_error_clear();
    return;
  }
  step(img, out, rc, "Could not convert the colours to sRGB through the picture's colour profile");
  if (grey && vips_image_get_bands(img.get()) - (vips_image_hasalpha(img.get()) ? 1 : 0) > 1)
    step(img, out, vips_colourspace(img.get(), out.out(), deep ? VIPS_INTERPRETATION_GREY16 : VIPS_INTERPRETATION_B_W, nullptr),
         "Could not keep the picture grey");
}

void save(ImageRef& img, const std::string& path, const EncodeSettings& s) {
  const std::string& f = s.format;
  bool strip = s.metadata_mode == "strip-all";
  if (vips_image_hasalpha(img.get()) && !format_keeps_alpha(f)) {
    // Onto white at the picture's own depth: 255 in a 16-bit picture is nearly black.
    double max = full_scale(img.get());
    int colours = std::max(1, vips_image_get_bands(img.get()) - 1);
    std::vector<double> white(colours, max);
    ImageRef out;
    step(img, out,
         vips_flatten(img.get(), out.out(), "background", vips_array_double_new(white.data(), colours), "max_alpha", max,
                      nullptr),
         "Could not flatten the transparency");
  }
  VipsImage* in = img.get();
  const char* p = path.c_str();
  int rc;
  if (f == "jpeg") {
    double q = quality_value(s, 2, 31, 6);  // q:v 2 (best) .. 31 (worst)
    int Q = static_cast<int>(std::lround(100 - (q - 2) * 95.0 / 29.0));
    rc = vips_jpegsave(in, p, "Q", Q, "strip", strip, "optimize_coding", TRUE, nullptr);
  } else if (f == "png") {
    rc = vips_pngsave(in, p, "compression", static_cast<int>(quality_value(s, 0, 9, 6)), "strip", strip, nullptr);
  } else if (f == "webp") {
    rc = vips_webpsave(in, p, "Q", static_cast<int>(std::lround(quality_value(s, 0, 100, 85))), "lossless", s.lossless,
                       "strip", strip, nullptr);
  } else if (f == "avif" || f == "heic") {
    bool av1 = f == "avif";
    double top = av1 ? 63 : 51;
    double crf = quality_value(s, 0, top, av1 ? 9 : 8);
    int Q = static_cast<int>(std::lround(100 * (1 - crf / top)));
    rc = vips_heifsave(in, p, "Q", std::max(1, Q), "lossless", s.lossless, "strip", strip, "compression",
                       av1 ? VIPS_FOREIGN_HEIF_COMPRESSION_AV1 : VIPS_FOREIGN_HEIF_COMPRESSION_HEVC, nullptr);
  } else if (f == "jxl") {
    rc = vips_jxlsave(in, p, "distance", quality_value(s, 0, 15, 2.3), "lossless", s.lossless, "strip", strip, nullptr);
  } else if (f == "gif") {
    rc = vips_gifsave(in, p, "strip", strip, nullptr);
  } else if (f == "tiff") {
    rc = vips_tiffsave(in, p, "compression", VIPS_FOREIGN_TIFF_COMPRESSION_DEFLATE, "strip", strip, nullptr);
  } else if (f == "ppm") {
    rc = vips_ppmsave(in, p, "strip", strip, nullptr);
  } else if (f == "hdr") {
    rc = vips_radsave(in, p, "strip", strip, nullptr);
  } else if (f == "bmp" || f == "tga" || f == "dds") {
    std::string magick = f == "bmp" ? "BMP3" : f == "tga" ? "TGA" : "DDS";
    rc = vips_magicksave(in, p, "format", magick.c_str(), "strip", strip, nullptr);
  } else {
    throw CommandError{"Writing " + f + " is not available on this machine."};
  }
  if (rc != 0) {
    std::string why = vips_problem();
    std::string lower = host::ascii_lower(why);
    if (lower.find("no space") != std::string::npos || lower.find("enospc") != std::string::npos)
      throw PictureFailure{{"There is not enough space on the output drive to save this picture."}, why};
    if (lower.find("permission denied") != std::string::npos || lower.find("eacces") != std::string::npos)
      throw PictureFailure{{"The output folder does not let this picture be saved there."}, why};
    throw PictureFailure{{"This picture could not be written as " + format_label(f) + "."}, why};
  }
  if (f == "webp") tidy_webp(path, strip);
  if (f == "png") tidy_png(path);
}

}  // namespace

bool format_keeps_animation(const std::string& f) { return f == "gif" || f == "webp"; }
bool format_keeps_pages(const std::string& f) { return f == "tiff"; }

bool format_keeps_icc(const std::string& f) {
  return f == "jpeg" || f == "png" || f == "webp" || f == "avif" || f == "heic" || f == "jxl" || f == "tiff" || f == "bmp";
}

bool format_keeps_exif(const std::string& f) {
  return f == "jpeg" || f == "png" || f == "webp" || f == "avif" || f == "heic";
}

bool format_keeps_alpha(const std::string& f) {
  return f == "png" || f == "webp" || f == "avif" || f == "heic" || f == "jxl" || f == "gif" || f == "tiff" ||
         f == "tga" || f == "dds";
}

EncodeSettings read_settings(const Json& request, const std::string& format, const Json& encoding) {
  sidecar::Payload req(request);
  EncodeSettings s;
  s.format = format;
  sidecar::Payload resize = req.object("resize");
  s.resize_mode = resize.choice("mode", {"none", "fit", "fill", "stretch", "exact", "percent"}, "none");
  s.width = static_cast<int>(resize.optional_integer("width", 1, 32768).value_or(0));
  s.height = static_cast<int>(resize.optional_integer("height", 1, 32768).value_or(0));
  s.percent = resize.number("percent", 100, 0.01, 10000);
  s.filter = resize.choice("filter", {"lanczos", "bicubic", "bilinear", "neighbor"}, "lanczos");
  s.no_upscale = resize.flag("noUpscale", true);
  if ((s.resize_mode == "stretch" || s.resize_mode == "exact" || s.resize_mode == "fill") && (!s.width || !s.height))
    resize.refuse("width", "set with \"height\" for the " + s.resize_mode + " mode");
  if (s.resize_mode == "fit" && !s.width && !s.height) resize.refuse("width", "or \"height\" set for the fit mode");
  sidecar::Payload meta = req.object("metadata");
  s.metadata_mode = meta.choice("mode", {"keep-all", "strip-all", "safe"}, "keep-all");
  s.strip_gps = meta.flag("stripGps", false);
  s.strip_device = meta.flag("stripDeviceIdentity", false);
  s.orientation_after_rotate = meta.flag("preserveOrientationAfterRotate", false);
  s.icc_out = req.object("color").choice("iccOut", {"keep", "convert-srgb", "strip"}, "keep");
  s.auto_rotate = req.flag("autoRotate", true);
  s.watermark = req.raw("watermark");
  if (encoding.is_object()) {
    sidecar::Payload enc(encoding);
    if (const Constraint* c = constraint(format)) {
      double q = enc.number("qualityValue", c->def, -1e9, 1e9);
      s.quality = std::isfinite(q) ? std::clamp(q, c->min, c->max) : c->def;
      s.lossless = c->lossless && enc.flag("lossless", false);
    }
  }
  return s;
}

namespace {

// The check a user's path passes before anything reads it: a regular file with content.
void check_file(const sidecar::RegularFile& file, const std::string& path) {
  if (file.special()) throw CommandError{file_name(path) + " is not a file: " + file.why() + "."};
  if (!file.ok()) throw CommandError{"Cannot read " + file_name(path) + ": " + file.why() + "."};
  if (file.size() == 0) throw CommandError{file_name(path) + " is empty (0 bytes)."};
}

// Opens the picture libvips reads as `name`, told as the user's `path` in sentences.
ImageRef open_named(const std::string& name, const std::string& path, bool sequential) {
  // The size the file's own header declares is checked before any decoder reads it.
  if (auto head = sidecar::read_picture_head(name))
    if (auto header = sidecar::read_picture_header(*head))
      if (auto problem = sidecar::pixel_limit_problem(file_name(path), header->width, header->height)) throw CommandError{*problem};
  const char* loader = vips_foreign_find_load(name.c_str());
  if (!loader) {
    vips_error_clear();
    throw CommandError{file_name(path) + " is not a picture this machine can read (unknown or damaged contents)."};
  }
  ImageRef img(vips_image_new_from_file(name.c_str(), "access", sequential ? VIPS_ACCESS_SEQUENTIAL : VIPS_ACCESS_RANDOM,
                                        "fail_on", VIPS_FAIL_ON_TRUNCATED, nullptr));
  if (!img) throw PictureFailure{{kDamagedPicture}, vips_problem()};
  if (auto problem = sidecar::pixel_limit_problem(file_name(path), static_cast<std::uint64_t>(vips_image_get_width(img.get())),
                                                  static_cast<std::uint64_t>(vips_image_get_height(img.get()))))
    throw CommandError{*problem};
  return img;
}

}  // namespace

ImageRef open_picture(const std::string& path, bool sequential) {
  sidecar::RegularFile file(path);
  check_file(file, path);
  return open_named(path, path, sequential);
}

CheckedPicture::CheckedPicture(const std::string& path) : path_(path), file_(std::make_unique<sidecar::RegularFile>(path)) {
  check_file(*file_, path);
  // A folder of its own (mode 0700), so that nobody else can put anything under the name.
  std::string folder = (std::filesystem::temp_directory_path() / "vorn-picture-read-XXXXXX").string();
  if (!::mkdtemp(folder.data())) throw CommandError{"Cannot read " + file_name(path) + ": " + std::strerror(errno) + "."};
  folder_ = folder;
  // The suffix as it stands, when it is a short one (a loader may know the format by it).
  std::string suffix = std::filesystem::path(path).extension().string();
  if (suffix.size() > 16) suffix.clear();
  name_ = folder_ + "/picture" + suffix;
  // The link names this process's descriptor: whoever opens it (libvips, its loaders, ImageMagick)
  // opens the checked file itself.
  const std::string target = "/proc/self/fd/" + std::to_string(file_->fd());
  if (::symlink(target.c_str(), name_.c_str()) != 0) {
    const int error = errno;
    ::rmdir(folder_.c_str());
    throw CommandError{"Cannot read " + file_name(path) + ": " + std::strerror(error) + "."};
  }
}

CheckedPicture::~CheckedPicture() {
  ::unlink(name_.c_str());
  ::rmdir(folder_.c_str());
}

std::string CheckedPicture::told(std::string text) const {
  for (auto at = text.find(name_); at != std::string::npos; at = text.find(name_, at + path_.size())) text.replace(at, name_.size(), path_);
  return text;
}

ImageRef open_picture(const CheckedPicture& picture, bool sequential) { return open_named(picture.name(), picture.path(), sequential); }

namespace {

DecodeShare take_share(ImageRef header, const std::string& name, const std::string& path, const std::function<bool()>& stop,
                       bool shrinks, const std::function<ConvertMemory(VipsImage*)>& writer) {
  const std::uint64_t bytes = decoded_bytes(header.get()), cost = decode_cost(header.get(), name, shrinks);
  // What the writer holds beside the decoder (it may refuse the picture with its own sentence).
  const ConvertMemory need = writer ? writer(header.get()) : ConvertMemory{};
  const std::uint64_t written = need.writer;
  header.reset();
  auto gb = [](std::uint64_t n) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f GB", static_cast<double>(n) / 1e9);
    return std::string(text);
  };
  if (bytes > kDecodeBudget)
    throw CommandError{file_name(path) + " needs about " + gb(bytes) + " of memory to decode, more than the " +
                       gb(kDecodeBudget) + " this engine decodes at once."};
  // A decoder or a writer that holds whole frames can need more than the canvas: the picture is
  // refused rather than decoded past the budget.
  if (cost + written > kDecodeBudget)
    throw CommandError{file_name(path) + " needs about " + gb(cost + written) + " of memory to " + (written ? "convert" : "decode") +
                       ", more than the " + gb(kDecodeBudget) + " this engine decodes at once."};
  DecodeShare share(cost + written + need.frames, stop);  // more than the budget: the whole budget, alone
  if (!share.held()) throw CommandError{"Cancelled."};
  return share;
}

}  // namespace

DecodeShare decode_share(const std::string& path, const std::function<bool()>& stop, bool shrinks,
                         const std::function<ConvertMemory(VipsImage*)>& writer) {
  return take_share(open_picture(path, true), path, path, stop, shrinks, writer);
}

DecodeShare decode_share(const CheckedPicture& picture, const std::function<bool()>& stop, bool shrinks,
                         const std::function<ConvertMemory(VipsImage*)>& writer) {
  return take_share(open_picture(picture, true), picture.name(), picture.path(), stop, shrinks, writer);
}

namespace {
std::pair<int, int> encode(const CheckedPicture& picture, const std::string& output, const EncodeSettings& s, const StopCheck& stop,
                           PagesWritten* pages);
}

std::pair<int, int> encode_file(const std::string& input, const std::string& output, const EncodeSettings& s,
                                const StopCheck& stop, PagesWritten* pages) {
  // Checked once; everything below reads the file that was checked.
  const CheckedPicture picture(input);
  return encode_file(picture, output, s, stop, pages);
}

std::pair<int, int> encode_file(const CheckedPicture& picture, const std::string& output, const EncodeSettings& s,
                                const StopCheck& stop, PagesWritten* pages) {
  const std::string& input = picture.path();
  try {
    return encode(picture, output, s, stop, pages);
  } catch (const PictureFailure& e) {
    // A sequential decoder meets a damaged part only when the pipeline pulls it, often while the output
    // is written: the failure is the input's when the input does not decode whole on its own.
    if (e.message == kDamagedPicture) throw PictureFailure{{e.message}, picture.told(e.technical)};
    std::string format = format_of_extension(sidecar::lower_extension(input));
    std::optional<std::string> damage = damage_of(picture.name(), format);
    const std::string technical = picture.told(e.technical);
    if (damage || !decodes_whole(picture.name())) throw PictureFailure{{kDamagedPicture}, damage ? "Damaged: " + *damage + ". " + technical : technical};
    throw PictureFailure{{e.message}, technical};
  }
}

namespace {

// The size of the picture written from a source of w x h (already turned upright) with these settings.
std::pair<std::uint64_t, std::uint64_t> output_size(const EncodeSettings& s, int w, int h) {
  std::optional<Target> t = resize_target(s, w, h);
  if (!t) return {static_cast<std::uint64_t>(w), static_cast<std::uint64_t>(h)};
  double sx = static_cast<double>(t->width) / w, sy = static_cast<double>(t->height) / h;
  if (!t->force) sx = sy = t->crop ? std::max(sx, sy) : std::min(sx, sy);
  if (s.no_upscale) sx = std::min(sx, 1.0), sy = std::min(sy, 1.0);
  double ow = std::max(1.0, std::round(w * sx)), oh = std::max(1.0, std::round(h * sy));
  if (t->crop) ow = std::min(ow, static_cast<double>(t->width)), oh = std::min(oh, static_cast<double>(t->height));
  if (t->pad) ow = std::max(ow, static_cast<double>(t->width)), oh = std::max(oh, static_cast<double>(t->height));
  return {static_cast<std::uint64_t>(ow), static_cast<std::uint64_t>(oh)};
}

// The bytes a format's writer holds for a picture of `pixels` pixels beside the pipeline that feeds
// it. Measured on libvips 8.14 writing 36-megapixel RGB pictures: JPEG keeps every coefficient to
// optimise its coding (about 3 bytes a pixel), GIF an RGBA frame and its palette indexes (about 7),
// WebP its ARGB frame (about 2), HEIF and AVIF the frame, its YUV planes and the encoder's own (about
// 12), JPEG XL about 50, and ImageMagick's formats its pixel cache (about 8). PNG, TIFF, PPM and HDR
// write line by line.
std::uint64_t writer_bytes(const std::string& f, std::uint64_t pixels) {
  if (f == "jxl") return pixels * 56;
  if (f == "avif" || f == "heic") return pixels * 14;
  if (f == "gif" || f == "bmp" || f == "tga" || f == "dds") return pixels * 10;
  if (f == "webp") return pixels * 5;
  if (f == "jpeg") return pixels * 3;
  return 0;
}

// HEIF readers (libheif) refuse pictures above 16384 pixels a side: a larger one would be written as
// a file nothing opens again.
constexpr std::uint64_t kMaxHeifSide = 16384;

std::pair<int, int> encode(const CheckedPicture& picture, const std::string& output, const EncodeSettings& s,
                           const StopCheck& stop, PagesWritten* pages) {
  // `input` names the picture in sentences; libvips reads `name`, the file that was checked.
  const std::string& input = picture.path();
  const std::string& name = picture.name();
  if (!can_write(s.format)) throw CommandError{"Writing " + s.format + " is not available on this machine."};
  // An animation (its frames have delays) or a document of pages keeps them all where the output
  // format holds them, decoded as one tall strip of frames; a document whose pages differ in size or
  // kind cannot be so, and gives its first page. Read from the header below.
  PagesWritten counted;
  bool all_pages = false;
  // The decoder's and the writer's memory, and every frame's when they are kept, are taken from the
  // budget together before anything starts: a second share asked for later could wait for ever.
  DecodeShare share = decode_share(picture, stop, false, [&](VipsImage* header) {
    int w = vips_image_get_width(header), h = vips_image_get_height(header), o = 1;
    if (s.auto_rotate && vips_image_get_typeof(header, VIPS_META_ORIENTATION)) vips_image_get_int(header, VIPS_META_ORIENTATION, &o);
    if (o >= 5 && o <= 8) std::swap(w, h);
    auto [ow, oh] = output_size(s, w, h);
    if ((s.format == "avif" || s.format == "heic") && (ow > kMaxHeifSide || oh > kMaxHeifSide))
      throw CommandError{file_name(input) + " is too large for " + format_label(s.format) + ": " + std::to_string(ow) + " × " +
                         std::to_string(oh) + " pixels (it holds at most " + std::to_string(kMaxHeifSide) + " × " +
                         std::to_string(kMaxHeifSide) + ")."};
    counted.source = std::max(1, vips_image_get_n_pages(header));
    counted.animated = counted.source > 1 && vips_image_get_typeof(header, "delay") != 0;
    all_pages = counted.source > 1 && (counted.animated ? format_keeps_animation(s.format) : format_keeps_pages(s.format));
    const auto source_pages = static_cast<std::uint64_t>(counted.source);
    const std::uint64_t frames = format_keeps_animation(s.format) || format_keeps_pages(s.format) ? source_pages : 1;
    return ConvertMemory{.writer = writer_bytes(s.format, ow * oh * frames),
                         .frames = all_pages ? decoded_bytes(header) * source_pages : 0};
  });
  ImageRef img = open_picture(picture, true);
  if (all_pages) {
    ImageRef strip(vips_image_new_from_file(name.c_str(), "n", -1, "access", VIPS_ACCESS_SEQUENTIAL, "fail_on", VIPS_FAIL_ON_TRUNCATED, nullptr));
    if (strip) {
      img = std::move(strip);
      counted.written = counted.source;
    } else {
      vips_error_clear();
      all_pages = false;
    }
  }
  if (pages) *pages = counted;
  int w = vips_image_get_width(img.get()), h = all_pages ? vips_image_get_page_height(img.get()) : vips_image_get_height(img.get());
  int o = 1;
  if (s.auto_rotate && !all_pages && vips_image_get_typeof(img.get(), VIPS_META_ORIENTATION)) {
    vips_image_get_int(img.get(), VIPS_META_ORIENTATION, &o);
    if (o >= 5 && o <= 8) std::swap(w, h);
  }
  std::optional<Target> target = resize_target(s, w, h);
  // Not for CMYK: the thumbnailer turns it into RGB through the built-in press profile, whatever
  // profile the picture carries; the colours are converted below, through the picture's own.
  // Frames are resized one by one by the thumbnailer alone, whatever the filter.
  if (target && (all_pages || (s.filter == "lanczos" && !target->pad)) && vips_image_guess_interpretation(img.get()) != VIPS_INTERPRETATION_CMYK) {
    // Shrink-on-load through the thumbnailer: it decodes only what the output needs and turns the
    // picture by its orientation.
    if (!all_pages) img.reset();
    ImageRef out;
    VipsSize size = target->force ? VIPS_SIZE_FORCE : s.no_upscale ? VIPS_SIZE_DOWN : VIPS_SIZE_BOTH;
    if (target->force && s.no_upscale && (target->width > w || target->height > h)) {
      // Never enlarged: a stretch that would grow a side keeps that side.
      target->width = std::min(target->width, w);
      target->height = std::min(target->height, h);
    }
    // The frames of an animation or the pages of a document, opened above as one strip, are
    // resized frame by frame from that strip.
    ImageRef strip = all_pages ? std::move(img) : ImageRef();
    int rc = all_pages ? vips_thumbnail_image(strip.get(), out.out(), target->width, "height", target->height, "size", size, "crop",
                                              target->crop ? VIPS_INTERESTING_CENTRE : VIPS_INTERESTING_NONE, "no_rotate", TRUE, nullptr)
                       : vips_thumbnail(name.c_str(), out.out(), target->width, "height", target->height, "size", size, "crop",
                                        target->crop ? VIPS_INTERESTING_CENTRE : VIPS_INTERESTING_NONE, "no_rotate", !s.auto_rotate,
                                        "fail_on", VIPS_FAIL_ON_TRUNCATED, nullptr);
    if (rc != 0) throw PictureFailure{{kDamagedPicture}, vips_problem()};
    img = std::move(out);
  } else {
    // Turning or mirroring reads the lines against their order, which a sequential decoder cannot
    // give: such a picture is opened again for random access.
    if (o >= 2 && o <= 8) img = open_picture(picture, false);
    if (s.auto_rotate && !all_pages) {
      ImageRef out;
      step(img, out, vips_autorot(img.get(), out.out(), nullptr), "Could not turn the picture");
    }
    if (target) {
      resize_with_kernel(img, *target, s);
      if (target->pad) pad_to(img, *target);
    }
  }
  // Colours: a picture's numbers mean what its embedded profile says they mean. Whenever the profile
  // does not go into the output with them (Strip all, a profile stripped, a format that cannot hold
  // one, sRGB asked for), the pixels are converted to sRGB through that profile first, whatever the
  // output format: the numbers alone, read as sRGB, would give dull or wrong colours. CMYK without a
  // profile of its own is read through a standard press profile (libvips' built-in one), as print
  // software does.
  const bool drop_profile = s.metadata_mode == "strip-all" || s.icc_out == "strip";
  const bool has_icc = vips_image_get_typeof(img.get(), VIPS_META_ICC_NAME) != 0;
  const bool cmyk = vips_image_guess_interpretation(img.get()) == VIPS_INTERPRETATION_CMYK;
  if (has_icc && (drop_profile || s.icc_out == "convert-srgb" || !format_keeps_icc(s.format))) {
    convert_to_srgb(img, cmyk);
  } else if (cmyk && !has_icc) {
    ImageRef out;
    step(img, out, vips_icc_transform(img.get(), out.out(), "srgb", "input_profile", "cmyk", "embedded", FALSE, nullptr),
         "Could not convert the CMYK colours to sRGB");
  } else if (s.icc_out == "convert-srgb" && !has_icc && vips_image_guess_interpretation(img.get()) != VIPS_INTERPRETATION_sRGB &&
             vips_image_guess_interpretation(img.get()) != VIPS_INTERPRETATION_B_W) {
    ImageRef out;
    step(img, out, vips_colourspace(img.get(), out.out(), VIPS_INTERPRETATION_sRGB, nullptr), "Could not convert the colours to sRGB");
  }
  bool strip_icc = drop_profile && vips_image_get_typeof(img.get(), VIPS_META_ICC_NAME);
  bool mark_upright = s.auto_rotate && s.orientation_after_rotate;
  if (strip_icc || mark_upright) {
    ImageRef out;
    step(img, out, vips_copy(img.get(), out.out(), nullptr), "Could not copy the picture");
    if (strip_icc) vips_image_remove(img.get(), VIPS_META_ICC_NAME);
    if (mark_upright) vips_image_set_int(img.get(), VIPS_META_ORIENTATION, 1);
  }
  trim_metadata(img, s);
  if (s.watermark.is_object() && s.watermark.value("enabled", false)) apply_watermark(img, s.watermark);

  // Stopped between steps, not inside libvips' pipeline: a picture under way is finished, then
  // dropped when the run was cancelled meanwhile.
  if (stop && stop()) throw CommandError{"Cancelled."};
  save(img, output, s);
  if (stop && stop()) throw CommandError{"Cancelled."};
  return {vips_image_get_width(img.get()), all_pages ? vips_image_get_page_height(img.get()) : vips_image_get_height(img.get())};
}

}  // namespace

namespace {

// The overlay's top-left corner for a position on a base of bw × bh.
std::pair<int, int> place(const Json& wm, int bw, int bh, int ow, int oh) {
  std::string pos = wm.value("position", "br");
  int margin = static_cast<int>(std::max(0.0, wm.value("marginPx", 20.0)));
  if (pos == "custom")
    return {static_cast<int>(wm.value("customX", 0.0)), static_cast<int>(wm.value("customY", 0.0))};
  int x = pos.find('l') != std::string::npos ? margin : pos.find('r') != std::string::npos ? bw - ow - margin : (bw - ow) / 2;
  int y = pos[0] == 't' ? margin : pos[0] == 'b' ? bh - oh - margin : (bh - oh) / 2;
  return {x, y};
}

}  // namespace

void apply_watermark(ImageRef& img, const Json& wm) {
  double opacity = std::clamp(wm.value("opacity", 0.6), 0.0, 1.0);
  double scale = std::clamp(wm.value("scalePercent", 20.0), 0.01, 10000.0) / 100;
  const Json source = wm.contains("source") && wm["source"].is_object() ? wm["source"] : Json::object();
  int bw = vips_image_get_width(img.get()), bh = vips_image_get_height(img.get());
  ImageRef overlay;
  if (source.value("kind", "text") == "image") {
    std::string path = source.value("path", "");
    if (path.empty() || path[0] != '/') throw CommandError{"The watermark picture needs an absolute path."};
    ImageRef mark = open_picture(path, false);
    double factor = bw * scale / vips_image_get_width(mark.get());
    ImageRef out;
    step(mark, out, vips_resize(mark.get(), out.out(), factor, nullptr), "Could not size the watermark");
    if (vips_image_get_bands(mark.get()) < 3) step(mark, out, vips_colourspace(mark.get(), out.out(), VIPS_INTERPRETATION_sRGB, nullptr), "Could not colour the watermark");
    if (!vips_image_hasalpha(mark.get())) step(mark, out, vips_bandjoin_const1(mark.get(), out.out(), 255, nullptr), "Could not make the watermark");
    overlay = std::move(mark);
  } else {
    std::string text = source.value("text", "");
    if (text.empty()) throw CommandError{"The text watermark has no text."};
    int font_px = source.contains("fontSize") ? static_cast<int>(source.value("fontSize", 24.0))
                                              : std::max(8, static_cast<int>(bh * scale / 4));
    char* escaped = g_markup_escape_text(text.c_str(), -1);
    ImageRef mask;
    int rc = vips_text(mask.out(), escaped, "font", ("sans " + std::to_string(font_px)).c_str(), "dpi", 72, nullptr);
    g_free(escaped);
    if (rc != 0) throw CommandError{"Could not draw the watermark text: " + vips_problem()};
    unsigned rgb = 0xffffff;
    std::string colour = source.value("color", "#ffffff");
    if (colour.size() == 7 && colour[0] == '#') rgb = static_cast<unsigned>(std::strtoul(colour.c_str() + 1, nullptr, 16));
    double ink[] = {double(rgb >> 16 & 255), double(rgb >> 8 & 255), double(rgb & 255)};
    ImageRef solid(vips_image_new_from_image(mask.get(), ink, 3)), coloured;
    if (!solid || vips_bandjoin2(solid.get(), mask.get(), coloured.out(), nullptr) != 0)
      throw CommandError{"Could not colour the watermark text: " + vips_problem()};
    ImageRef out;
    step(coloured, out, vips_copy(coloured.get(), out.out(), "interpretation", VIPS_INTERPRETATION_sRGB, nullptr), "Could not make the watermark");
    overlay = std::move(coloured);
  }
  // Opacity scales the overlay's alpha band.
  double mul[] = {1, 1, 1, opacity}, add[] = {0, 0, 0, 0};
  ImageRef faded;
  if (vips_linear(overlay.get(), faded.out(), mul, add, 4, "uchar", TRUE, nullptr) != 0)
    throw CommandError{"Could not fade the watermark: " + vips_problem()};
  auto [x, y] = place(wm, bw, bh, vips_image_get_width(faded.get()), vips_image_get_height(faded.get()));
  bool had_alpha = vips_image_hasalpha(img.get());
  ImageRef out;
  step(img, out, vips_composite2(img.get(), faded.get(), out.out(), VIPS_BLEND_MODE_OVER, "x", x, "y", y, nullptr),
       "Could not lay the watermark over the picture");
  if (!had_alpha)
    step(img, out, vips_extract_band(img.get(), out.out(), 0, "n", vips_image_get_bands(img.get()) - 1, nullptr),
         "Could not lay the watermark over the picture");
}

}  // namespace picture
