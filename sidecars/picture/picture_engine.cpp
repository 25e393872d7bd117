#include "picture/picture_engine.hpp"

#include <vips/vips.h>

#include <mutex>

#include "common/child_process.hpp"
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

std::string vips_problem() {
  std::string text = vips_error_buffer();
  vips_error_clear();
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  auto nl = text.rfind('\n');
  return nl == std::string::npos ? text : text.substr(nl + 1);
}

}  // namespace

std::optional<std::string> start_engine(const char* argv0) {
  if (VIPS_INIT(argv0) != 0) return "libvips could not start: " + vips_problem();
  vips_concurrency_set(0);  // libvips sizes its own threads to the machine
  return std::nullopt;
}

std::string base64(const void* data, std::size_t size) {
  static const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const auto* p = static_cast<const unsigned char*>(data);
  std::string out;
  out.reserve((size + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < size; i += 3) {
    unsigned v = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
    out += table[v >> 18];
    out += table[(v >> 12) & 63];
    out += table[(v >> 6) & 63];
    out += table[v & 63];
  }
  if (i < size) {
    unsigned v = p[i] << 16;
    if (i + 1 < size) v |= p[i + 1] << 8;
    out += table[v >> 18];
    out += table[(v >> 12) & 63];
    out += i + 1 < size ? table[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

Json capabilities(const Json&, sidecar::CommandContext&) {
  static std::mutex mu;
  static Json cached;
  std::lock_guard lock(mu);
  if (!cached.is_null()) return cached;
  Json formats = Json::object();
  for (const auto& f : picture_formats().formats) {
    bool write = has_operation(f.save);
    // AVIF output needs a libheif with an AV1 encoder; libvips only knows at save time, so ask it
    // which saver takes the suffix.
    if (write && f.id == "avif") write = vips_foreign_find_save(std::string(f.suffix).c_str()) != nullptr;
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
            {"optional", {{"resvg", has_operation("svgload")}, {"exiftool", !sidecar::find_program("exiftool").empty()}}},
            {"warnings", warnings},
            {"formats", formats}};
  return cached;
}

Json read_thumbnail(const Json& payload, sidecar::CommandContext&) {
  std::string path = sidecar::require_string(payload, "path");
  if (path.front() != '/') throw CommandError{"Invalid payload: \"path\" must be an absolute path."};
  int max_size = static_cast<int>(sidecar::optional_int(payload, "maxSize", 480, 1, 4096));
  VipsImage* thumb = nullptr;
  // Shrinks on load where the format allows, turns by the orientation tag, never enlarges.
  if (vips_thumbnail(path.c_str(), &thumb, max_size, "size", VIPS_SIZE_DOWN, nullptr) != 0)
    throw CommandError{"Could not read " + path + ": " + vips_problem()};
  bool alpha = vips_image_hasalpha(thumb);
  void* buf = nullptr;
  size_t len = 0;
  int rc = alpha ? vips_pngsave_buffer(thumb, &buf, &len, "compression", 6, nullptr)
                 : vips_jpegsave_buffer(thumb, &buf, &len, "Q", 82, "strip", TRUE, nullptr);
  int width = vips_image_get_width(thumb), height = vips_image_get_height(thumb);
  g_object_unref(thumb);
  if (rc != 0) throw CommandError{"Could not make a preview of " + path + ": " + vips_problem()};
  std::string encoded = base64(buf, len);
  g_free(buf);
  return {{"mimeType", alpha ? "image/png" : "image/jpeg"}, {"base64", encoded}, {"width", width}, {"height", height}};
}

}  // namespace picture
