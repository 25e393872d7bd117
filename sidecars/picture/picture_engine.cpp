#include "picture/picture_engine.hpp"

#include <vips/vips.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <utility>

#include "common/picture_metadata.hpp"
#include "host/text.hpp"
#include "vorn_generated/formats.hpp"

namespace picture {

using sidecar::CommandError;
using sidecar::Json;

namespace {

// The picture formats with the libvips operations that read and write them (the formats
// vocabulary's pictures module). Formats libvips has no native operation for go through its
// ImageMagick bridge when that is built in.
const vorn::formats::Module& picture_formats() {
  static const vorn::formats::Module& module = *vorn::formats::find_module("pictures");
  return module;
}

bool has_operation(std::string_view nickname) {
  return !nickname.empty() && vips_type_find("VipsOperation", std::string(nickname).c_str()) != 0;
}

// Whether libheif here has an encoder for AV1 (AVIF) or HEVC (HEIC): libvips only finds out when
// it saves, so a one-pixel picture is saved to memory once.
bool heif_encodes(bool av1) {
  VipsImage* dot = vips_image_new_from_memory_copy("\0\0\0", 3, 1, 1, 3, VIPS_FORMAT_UCHAR);
  if (!dot) return false;
  void* buf = nullptr;
  size_t len = 0;
  int rc = vips_heifsave_buffer(dot, &buf, &len, "compression",
                                av1 ? VIPS_FOREIGN_HEIF_COMPRESSION_AV1 : VIPS_FOREIGN_HEIF_COMPRESSION_HEVC, nullptr);
  g_object_unref(dot);
  g_free(buf);
  vips_error_clear();
  return rc == 0;
}

}  // namespace

namespace {
thread_local bool t_read_shared_errors = false;
}  // namespace

bool read_shared_errors() { return std::exchange(t_read_shared_errors, false); }

std::string vips_problem() {
  t_read_shared_errors = true;
  std::string text = vips_error_buffer();
  vips_error_clear();
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  auto nl = text.rfind('\n');
  text = nl == std::string::npos ? text : text.substr(nl + 1);
  return text.empty() ? "unknown libvips error" : text;
}

std::uint64_t decoded_bytes(VipsImage* image) {
  return static_cast<std::uint64_t>(vips_image_get_width(image)) * static_cast<std::uint64_t>(vips_image_get_height(image)) *
         static_cast<std::uint64_t>(vips_image_get_bands(image)) *
         static_cast<std::uint64_t>(vips_format_sizeof(vips_image_get_format(image)));
}

std::uint64_t decode_cost(VipsImage* image, const std::string& path, bool shrinks) {
  const char* loader = vips_foreign_find_load(path.c_str());
  if (!loader) vips_error_clear();
  return sidecar::decode_cost(static_cast<std::uint64_t>(vips_image_get_width(image)), static_cast<std::uint64_t>(vips_image_get_height(image)),
                              static_cast<std::uint64_t>(vips_image_get_bands(image)),
                              static_cast<std::uint64_t>(vips_format_sizeof(vips_image_get_format(image))), loader ? loader : "", shrinks);
}

bool can_write(const std::string& format) {
  const Json& caps = capabilities_record();
  auto it = caps["formats"].find(format);
  return it != caps["formats"].end() && (*it)["write"].get<bool>();
}

std::optional<std::string> start_engine(const char* argv0) {
  if (VIPS_INIT(argv0) != 0) return "libvips could not start: " + vips_problem();
  vips_concurrency_set(0);  // libvips sizes its own threads to the machine
  // Every picture is decoded for one answer: operations kept in libvips' cache would keep their
  // decoded pixels after it, outside the decode budget.
  vips_cache_set_max(0);
  sidecar::start_metadata();
  return std::nullopt;
}

const Json& capabilities_record() {
  static std::mutex mu;
  static Json cached;
  std::lock_guard lock(mu);
  if (!cached.is_null()) return cached;
  Json formats = Json::object();
  for (const auto& f : picture_formats().formats) {
    bool write = has_operation(f.save);
    // AVIF output needs a libheif with an AV1 encoder; libvips only knows at save time, so ask it
    // which saver takes the suffix.
    if (write && (f.id == "avif" || f.id == "heic")) write = heif_encodes(f.id == "avif");
    vips_error_clear();
    formats[std::string(f.id)] = {{"read", has_operation(f.load)}, {"write", write}};
  }
  // A warning for each choice of the default output format that cannot be written here.
  Json warnings = Json::array();
  for (auto id : picture_formats().default_outputs)
    if (!formats[std::string(id)]["write"].get<bool>())
      warnings.push_back(std::string(vorn::formats::find_format(picture_formats(), id)->label) +
                         " output is not available on this machine.");
  cached = {{"appName", "Vorn Picture"},
            {"engine", std::string("libvips ") + vips_version_string()},
            // The metadata helper is exiv2, built into the engine.
            {"optional", {{"resvg", has_operation("svgload")}, {"exiftool", true}}},
            {"metadataEngine", sidecar::metadata_engine()},
            {"warnings", warnings},
            {"formats", formats}};
  return cached;
}

Json capabilities(const Json&, sidecar::CommandContext&) { return capabilities_record(); }

namespace {

// A picture file shrunk to fit `max_size` (never enlarged, turned by its orientation), encoded as
// JPEG, or PNG when it has transparency: {mimeType, base64, width, height}.
// `name` is what libvips reads, `path` the picture as sentences name it.
Json preview_image(const std::string& name, const std::string& path, int max_size) {
  ImageRef thumb;
  // Shrinks on load where the format allows.
  if (vips_thumbnail(name.c_str(), thumb.out(), max_size, "size", VIPS_SIZE_DOWN, nullptr) != 0)
    throw CommandError{"Could not read " + path + ": " + vips_problem()};
  bool alpha = vips_image_hasalpha(thumb.get());
  void* buf = nullptr;
  size_t len = 0;
  int rc = alpha ? vips_pngsave_buffer(thumb.get(), &buf, &len, "compression", 6, nullptr)
                 : vips_jpegsave_buffer(thumb.get(), &buf, &len, "Q", 82, "strip", TRUE, nullptr);
  if (rc != 0) throw CommandError{"Could not make a preview of " + path + ": " + vips_problem()};
  std::string encoded = host::base64_encode(static_cast<const std::uint8_t*>(buf), len);
  g_free(buf);
  return {{"mimeType", alpha ? "image/png" : "image/jpeg"},
          {"base64", encoded},
          {"width", vips_image_get_width(thumb.get())},
          {"height", vips_image_get_height(thumb.get())}};
}

std::string absolute_path(const std::string& path, const char* key) {
  if (path.empty() || path.front() != '/')
    throw CommandError{std::string("Invalid payload: \"") + key + "\" must be an absolute path."};
  return path;
}

// A private folder for samples (mode 0700), removed with everything in it when done.
class SampleFolder {
 public:
  SampleFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vorn-picture-sample-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw CommandError{std::string("Could not make a folder for the sample: ") + std::strerror(errno)};
    path_ = pattern;
  }
  ~SampleFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace

Json read_thumbnail(const Json& payload, sidecar::CommandContext&) {
  std::string path = absolute_path(sidecar::require_string(payload, "path"), "path");
  int max_size = static_cast<int>(sidecar::optional_int(payload, "maxSize", 480, 1, 4096));
  // The file is checked and opened once; libvips reads that open file, whatever the name stands for
  // by then.
  std::optional<CheckedPicture> picture;
  std::optional<DecodeShare> share;
  try {
    picture.emplace(path);
    share.emplace(decode_share(*picture, {}, true));  // names an empty, unknown or oversized file before decoding
  } catch (const CommandError& e) {
    throw CommandError{"Could not read " + path + ": " + (picture ? picture->told(e.message) : e.message)};
  }
  try {
    return preview_image(picture->name(), path, max_size);
  } catch (const CommandError& e) {
    throw CommandError{picture->told(e.message)};
  }
}

Json preview_conversion(const Json& payload, sidecar::CommandContext& ctx) {
  sidecar::Payload req(payload);
  std::string path = absolute_path(req.object("input").text("path"), "input.path");
  const auto* format = vorn::formats::find_format(picture_formats(), req.text("outputFormat"));
  if (!format) req.refuse("outputFormat", "a picture format id");
  std::string id(format->id);
  int max_px = static_cast<int>(req.integer("previewMaxPx", 1600, 16, 8192));
  EncodeSettings settings = read_settings(payload, id, req.raw("quality"));
  SampleFolder folder;
  std::string sample = (folder.path() / ("sample" + std::string(format->suffix))).string();
  // The picture is checked once and read as checked throughout.
  const CheckedPicture picture(path);
  auto started = std::chrono::steady_clock::now();
  auto [width, height] = encode_file(picture, sample, settings, [&] { return ctx.cancelled(); });
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  Json warnings = Json::array();
  ImageRef source = open_picture(picture, true);
  if (vips_image_hasalpha(source.get()) && !format_keeps_alpha(id))
    warnings.push_back(std::string(format->label) + " has no transparency: transparent parts become white.");
  // The preview shows the sample decoded back, so what the encoder lost is visible.
  DecodeShare sample_share = decode_share(sample, [&] { return ctx.cancelled(); }, true);
  Json shown = preview_image(sample, sample, max_px);
  return {{"mimeType", shown["mimeType"]}, {"base64", shown["base64"]},
          {"outputWidth", width}, {"outputHeight", height},
          {"inputBytes", picture.size()}, {"outputBytes", std::filesystem::file_size(sample)},
          {"durationMs", ms}, {"warnings", warnings}};
}

}  // namespace picture
