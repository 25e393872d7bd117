// The findings of a plan, told before it runs: sources that are gone or empty, output folders that
// cannot be written, paths too long for the file system, what an output format loses (transparency,
// EXIF metadata, colour profiles, frames and pages), outputs larger than their sources, the space the outputs need,
// and very large batches. Sizes are estimated from the pixel count and the format.
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>

#include "common/folder_walk.hpp"
#include "common/picture_metadata.hpp"
#include "common/worker_pool.hpp"
#include "picture/picture_engine.hpp"

#include <vips/vips.h>

namespace picture {

using sidecar::Json;
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kLargeTotal = 4ull << 30;
constexpr std::size_t kLargeBatch = 10'000;

Json finding(const char* severity, const char* code, const std::string& message, const std::string& row_id = {},
             const char* field = nullptr) {
  Json f = {{"severity", severity}, {"code", code}};
  if (!row_id.empty()) f["rowId"] = row_id;
  if (field) f["field"] = field;
  f["message"] = message;
  return f;
}

// "1 picture has" / "3 pictures have".
std::string pictures(std::size_t n, const char* one, const char* many) {
  return std::to_string(n) + (n == 1 ? " picture " + std::string(one) : " pictures " + std::string(many));
}

std::string amount(std::uint64_t bytes) {
  char buf[32];
  if (bytes >= (1ull << 30)) std::snprintf(buf, sizeof buf, "%.1f GB", bytes / double(1ull << 30));
  else std::snprintf(buf, sizeof buf, "%.0f MB", std::max(1.0, bytes / double(1ull << 20)));
  return buf;
}

bool lossy(const std::string& f) { return f == "jpeg" || f == "webp" || f == "avif" || f == "heic"; }
bool lossless_only(const std::string& f) {
  return f == "png" || f == "tiff" || f == "bmp" || f == "ppm" || f == "tga" || f == "dds" || f == "hdr";
}

// Rough bytes per pixel of an output at the default settings.
double bytes_per_pixel(const std::string& f, bool alpha) {
  if (f == "jpeg") return 0.35;
  if (f == "webp" || f == "jxl") return 0.25;
  if (f == "avif") return 0.12;
  if (f == "heic") return 0.15;
  if (f == "gif") return 1.0;
  if (f == "png") return alpha ? 2.5 : 2.0;
  if (f == "tiff") return alpha ? 3.0 : 2.5;
  if (f == "dds" || f == "hdr") return 4;
  return alpha ? 4 : 3;  // bmp, ppm, tga: uncompressed
}

// The nearest folder at or above `folder` that exists (outputs create the rest).
fs::path existing_ancestor(fs::path folder) {
  std::error_code ec;
  while (!folder.empty() && !fs::is_directory(folder, ec) && folder != folder.root_path()) folder = folder.parent_path();
  return folder.empty() ? fs::path("/") : folder;
}

struct Source {
  bool exists = false;
  std::uint64_t bytes = 0;
  // From the file itself, read in parallel once the rows are walked.
  std::optional<std::string> damage;  // why it is not whole
  bool alpha = false;
  int pages = 1;  // frames of an animation, or pages of a document
  bool animated = false;
};

// What the file says of itself: its header (transparency, frames) and whether it is whole.
// Read as checked; a name that no longer stands for a regular file is left to the conversion to tell.
void inspect(const std::string& path, Source& src) {
  std::optional<CheckedPicture> picture;
  try {
    picture.emplace(path);
  } catch (const sidecar::CommandError&) {
    return;
  }
  ImageRef img(vips_image_new_from_file(picture->name().c_str(), nullptr));
  if (!img) {
    src.damage = "its header cannot be read (" + picture->told(vips_problem()) + ")";
    return;
  }
  src.alpha = vips_image_hasalpha(img.get());
  src.pages = std::max(1, vips_image_get_n_pages(img.get()));
  src.animated = src.pages > 1 && vips_image_get_typeof(img.get(), "delay") != 0;
  src.damage = damage_of(picture->name(), format_of_extension(sidecar::lower_extension(path)));
}

struct PerFormat {
  std::size_t larger = 0, exif = 0, icc = 0;
  std::vector<std::string> exif_kinds;
};

// What the walk over the rows gathers for the findings told after it.
struct Survey {
  std::map<std::string, Source> sources;
  std::map<std::string, PerFormat> formats;
  std::map<std::string, fs::path> writable_folder;          // output parent → its existing ancestor
  std::map<std::string, std::string> folder_problem;        // existing ancestor → why it cannot be written
  std::map<dev_t, std::pair<std::uint64_t, fs::path>> need;  // volume → estimated bytes, a folder on it
  std::vector<std::pair<const PlanRow*, std::string>> metadata_rows;  // rows whose format drops EXIF or a profile
  std::uint64_t total = 0;
  std::size_t running = 0;
};

// The folder an output goes to: whether it can be written (told once per existing folder), and the
// output's estimated bytes counted on its volume.
void check_output_folder(Survey& survey, const fs::path& out, std::uint64_t estimate, Json& findings) {
  std::string parent = out.parent_path().string();
  auto [folder, new_folder] = survey.writable_folder.try_emplace(parent);
  if (new_folder) {
    folder->second = existing_ancestor(parent);
    std::string key = folder->second.string();
    if (!survey.folder_problem.count(key)) {
      struct statvfs vfs {};
      std::string problem;
      if (::access(key.c_str(), W_OK | X_OK) != 0) problem = std::strerror(errno);
      else if (::statvfs(key.c_str(), &vfs) == 0 && (vfs.f_flag & ST_RDONLY)) problem = "the volume is read-only";
      survey.folder_problem[key] = problem;
      if (!problem.empty())
        findings.push_back(finding("blocker", "output-volume-readonly", "Outputs cannot be written to " + key + ": " + problem + ".",
                                   {}, "outputDir"));
    }
  }
  struct stat fst {};
  if (::stat(folder->second.c_str(), &fst) == 0) {
    auto& [bytes, where] = survey.need[fst.st_dev];
    bytes += estimate;
    if (where.empty()) where = folder->second;
  }
}

// One row that runs: its source is there and holds bytes, its output path fits the file system, and
// its estimated size, what its format may lose and its output folder are noted. False when the source
// is missing or empty (the row is told and measured no further).
bool survey_row(const PlanRow& row, Survey& survey, Json& findings) {
  auto [it, fresh] = survey.sources.try_emplace(row.input_path);
  if (fresh) {
    struct stat st {};
    it->second.exists = ::stat(row.input_path.c_str(), &st) == 0;
    it->second.bytes = it->second.exists ? static_cast<std::uint64_t>(st.st_size) : 0;
  }
  const Source& src = it->second;
  if (!src.exists) {
    findings.push_back(finding("warning", "source-missing", row.input_path + " no longer exists.", row.id, "input"));
    return false;
  }
  if (src.bytes == 0) {
    findings.push_back(finding("warning", "source-empty", row.input_path + " is empty (0 bytes).", row.id, "input"));
    return false;
  }
  fs::path out(row.output);
  if (row.output.size() >= PATH_MAX || out.filename().string().size() > NAME_MAX)
    findings.push_back(finding("warning", "output-path-too-long",
                               "The output path of " + out.filename().string().substr(0, 80) +
                                   " is longer than this file system allows; shorten the rename template or the folder.",
                               row.id, "outputFile"));

  bool alpha = row.input.is_object() && row.input.contains("hasAlpha") && row.input["hasAlpha"].is_boolean() &&
               row.input["hasAlpha"].get<bool>();
  std::uint64_t pixels = std::min<std::uint64_t>(input_count(row.input, "width"), 1u << 20) *
                         std::min<std::uint64_t>(input_count(row.input, "height"), 1u << 20);
  std::uint64_t estimate = pixels ? static_cast<std::uint64_t>(pixels * bytes_per_pixel(row.format, alpha)) : src.bytes;
  survey.total += estimate;
  PerFormat& per = survey.formats[row.format];
  std::string in_format = format_of_extension(sidecar::lower_extension(row.input_path));
  if (pixels && lossy(in_format) && lossless_only(row.format) && estimate > src.bytes) ++per.larger;
  if (!format_keeps_exif(row.format) || !format_keeps_icc(row.format)) survey.metadata_rows.emplace_back(&row, row.format);

  check_output_folder(survey, out, estimate, findings);
  return true;
}

// Each source's own header and structure (in parallel: each read opens a file). A damaged source
// marks its rows; the others tell what their output format loses of them.
void source_findings(Plan& plan, std::map<std::string, Source>& sources, Json& findings, const sidecar::CancelToken& cancel) {
  std::vector<std::pair<const std::string*, Source*>> present;
  for (auto& [path, src] : sources)
    if (src.exists && src.bytes > 0) present.emplace_back(&path, &src);
  sidecar::shared_pool().run_all(present.size(), [&](std::size_t i) {
    if (!cancel.cancelled()) inspect(*present[i].first, *present[i].second);
  });
  for (auto& row : plan.rows) {
    if (row.decision == "skip") continue;
    auto it = sources.find(row.input_path);
    if (it == sources.end() || !it->second.exists || it->second.bytes == 0) continue;
    const Source& src = it->second;
    std::string name = fs::path(row.input_path).filename().string();
    if (src.damage) {
      row.problem = kDamagedPicture;
      findings.push_back(finding("warning", "source-damaged",
                                 row.input_path + " is damaged or incomplete: " + *src.damage + ". It cannot be converted.",
                                 row.id, "input"));
      continue;
    }
    // The format's name and the count also go as values, for the page to word the finding in the user's language.
    if (src.alpha && !format_keeps_alpha(row.format)) {
      Json& f = findings.emplace_back(finding("warning", "alpha-channel-lost",
                                              name + " has transparency that " + format_label(row.format) +
                                                  " cannot keep: transparent parts become white.",
                                              row.id, "outputFormats"));
      f["format"] = format_label(row.format);
    }
    // Frames and pages go where the output format holds them (an animation into GIF or WebP, pages into
    // TIFF). The sentence names the output that loses them: the same source's outputs in formats that
    // keep them keep every frame.
    if (src.pages > 1 && src.animated && !format_keeps_animation(row.format)) {
      Json& f = findings.emplace_back(finding("warning", "animation-lost",
                                              name + " is animated (" + std::to_string(src.pages) + " frames): its " + format_label(row.format) +
                                                  " output keeps only the first frame.",
                                              row.id, "input"));
      f["count"] = src.pages;
      f["format"] = format_label(row.format);
    } else if (src.pages > 1 && !src.animated && !format_keeps_pages(row.format)) {
      Json& f = findings.emplace_back(finding("warning", "pages-lost",
                                              name + " has " + std::to_string(src.pages) + " pages: its " + format_label(row.format) +
                                                  " output keeps only the first page.",
                                              row.id, "input"));
      f["count"] = src.pages;
      f["format"] = format_label(row.format);
    }
  }
}

// What the formats lose, read from the sources' own metadata (in parallel: each read opens a file),
// counted per format.
void count_metadata_losses(Survey& survey, const sidecar::CancelToken& cancel) {
  std::vector<std::string> paths;
  std::map<std::string, std::size_t> index;
  for (const auto& [row, format] : survey.metadata_rows)
    if (index.try_emplace(row->input_path, paths.size()).second) paths.push_back(row->input_path);
  std::vector<sidecar::MetadataSummary> meta(paths.size());
  sidecar::shared_pool().run_all(paths.size(), [&](std::size_t i) {
    if (!cancel.cancelled()) meta[i] = sidecar::read_metadata(paths[i]);
  });
  for (const auto& [row, format] : survey.metadata_rows) {
    const sidecar::MetadataSummary& m = meta[index[row->input_path]];
    PerFormat& per = survey.formats[format];
    if (m.exif && !format_keeps_exif(format)) {
      ++per.exif;
      for (const auto& k : m.kinds())
        if (std::find(per.exif_kinds.begin(), per.exif_kinds.end(), k) == per.exif_kinds.end()) per.exif_kinds.push_back(k);
    }
    if (m.icc && !format_keeps_icc(format)) ++per.icc;
  }
}

// The findings of each output format: not writable here, or what its outputs lose or gain in size.
void format_findings(const std::vector<std::string>& unwritable, const std::map<std::string, PerFormat>& formats, Json& findings) {
  for (const auto& f : unwritable)
    findings.push_back(finding("warning", "unsupported-output-format",
                               unwritable_reason(f) + "; its rows are skipped.", {},
                               "outputFormats"));
  for (const auto& [format, per] : formats) {
    std::string label = format_label(format);
    if (per.exif) {
      std::string kinds;
      for (const auto& k : per.exif_kinds) kinds += (kinds.empty() ? " (" : ", ") + k;
      findings.push_back(finding("info", "metadata-fields-dropped",
                                 pictures(per.exif, "carries", "carry") + " EXIF metadata" + (kinds.empty() ? "" : kinds + ")") +
                                     " that " + label + " output does not keep.",
                                 {}, "metadata"));
    }
    if (per.icc)
      findings.push_back(finding("info", "icc-profile-stripped",
                                 pictures(per.icc, "has", "have") + " an embedded colour profile that " + label +
                                     " cannot hold: the colours are converted to sRGB and the profile is left out.",
                                 {}, "color"));
    if (per.larger)
      findings.push_back(finding("info", "estimated-size-larger-than-source",
                                 std::to_string(per.larger) + " " + label + " output" + (per.larger == 1 ? "" : "s") +
                                     " will likely be larger than the compressed source" + (per.larger == 1 ? "" : "s") + ".",
                                 {}, "outputFormats"));
  }
}

// The room the outputs need on each volume against what is free there, and batches of a size worth telling.
void size_findings(const Survey& survey, Json& findings) {
  for (const auto& [dev, use] : survey.need) {
    struct statvfs vfs {};
    if (::statvfs(use.second.c_str(), &vfs) != 0) continue;
    std::uint64_t free = static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    if (use.first > free)
      findings.push_back(finding("warning", "free-disk-space-low",
                                 "The outputs need about " + amount(use.first) + " on the volume of " + use.second.string() +
                                     "; " + amount(free) + " are free.",
                                 {}, "outputDir"));
  }
  if (survey.total >= kLargeTotal)
    findings.push_back(finding("info", "estimated-size-large", "The outputs may take about " + amount(survey.total) + " in total.", {},
                               "outputDir"));
  if (survey.running >= kLargeBatch)
    findings.push_back(finding("info", "batch-very-large",
                               std::to_string(survey.running) + " outputs are planned; a batch this large takes a long time.", {}));
}

}  // namespace

Json plan_findings(Plan& plan, const std::vector<std::string>& unwritable, const sidecar::CancelToken& cancel) {
  Json findings = Json::array();
  Survey survey;
  for (const auto& row : plan.rows) {
    if (row.decision == "skip") continue;
    ++survey.running;
    if (survey_row(row, survey, findings) && cancel.cancelled()) return findings;
  }
  source_findings(plan, survey.sources, findings, cancel);
  count_metadata_losses(survey, cancel);
  format_findings(unwritable, survey.formats, findings);
  size_findings(survey, findings);
  return findings;
}

}  // namespace picture
