/*
 * Answers what the installed FFmpeg can do, scans paths for videos and reads one file's metadata.
 * Capabilities are built once under a lock and then served from memory for the life of the
 * process. A scan walks the paths, drops files whose content belies a shared extension, probes the
 * rest on the shared worker pool, and gives the records to scanned_videos() as well as to the
 * caller. Scans and metadata reads both shape a probe's answer through video_input, so a file's
 * record has the same layout in each.
 */
#include "video/video_engine.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <map>
#include <mutex>

#include "common/child_process.hpp"
#include "common/folder_walk.hpp"
#include "common/media_probe.hpp"
#include "common/media_tools.hpp"
#include "common/regular_file.hpp"
#include "common/worker_pool.hpp"
#include "host/text.hpp"
#include "video/conversion_engine.hpp"
#include "video/targets.hpp"
#include "vorn_generated/formats.hpp"

namespace video {

using sidecar::CommandError;
using sidecar::Json;

namespace {

// The output containers with the FFmpeg formats that write and read them, the codecs with FFmpeg's
// names, and the extensions scanned files are read by: the formats vocabulary's video module.
const vorn::formats::Module& video_formats() {
  // Looked up once and then kept. The vocabulary must have a module named "video", as the pointer
  // is dereferenced straight away.
  static const vorn::formats::Module& module = *vorn::formats::find_module("video");
  return module;
}

// The container id of a scanned file's extension, or null.
const vorn::formats::Format* container_of_extension(const std::string& ext) {
  return vorn::formats::format_for_extension(video_formats(), ext);
}

// Whether a file of an extension other files share (".ts" is as often program source) is a recording
// by its first bytes.
bool recording_by_content(const std::string& path) {
  const std::string head = sidecar::file_head(path, vorn::formats::kContentHeadBytes);
  return vorn::formats::looks_like_transport_stream(reinterpret_cast<const unsigned char*>(head.data()), head.size());
}

// Name parts that mark an encoder as bound to hardware: "h264_nvenc" matches, "libx264" does not.
// An encoder that matches none is listed as software without a probe encode, so a new hardware
// family has to be added here first.
const char* kHardwareMarks[] = {"_nvenc", "_qsv", "_amf", "_vaapi", "_videotoolbox", "_v4l2m2m", "_mf",
                                "_vulkan", "_omx", "_rkmpp", "_mediacodec", "_cuvid"};

bool hardware_encoder(const std::string& name) {
  for (const char* mark : kHardwareMarks)
    if (name.find(mark) != std::string::npos) return true;
  return false;
}

// The render nodes under /dev/dri, sorted as text so that the first one, which the encoder probe
// uses, does not depend on directory order. Where the directory is missing, ec is set, the loop
// never starts and the list is empty.
std::vector<std::string> render_nodes() {
  std::vector<std::string> nodes;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/dev/dri", ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().rfind("renderD", 0) == 0) nodes.push_back(it->path().string());
  std::sort(nodes.begin(), nodes.end());
  return nodes;
}

bool exists(const char* path) {
  struct stat st{};
  return ::stat(path, &st) == 0;
}

// Reads a number the probe may give as a number or as text: 12.5 and "12.5" both give 12.5. Null,
// and text that does not start with a number such as "N/A", give the fallback.
double number_of(const Json& v, double fallback = 0) {
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) {
    try {
      return std::stod(v.get<std::string>());
    } catch (...) {
    }
  }
  return fallback;
}

// "30000/1001" -> 29.97
double rate_of(const Json& v) {
  if (!v.is_string()) return 0;
  const std::string& s = v.get_ref<const std::string&>();
  auto slash = s.find('/');
  try {
    if (slash == std::string::npos) return std::stod(s);
    double den = std::stod(s.substr(slash + 1));
    // An unknown rate can come as "0/0"; it becomes 0 here instead of a NaN, which JSON cannot
    // hold.
    return den == 0 ? 0 : std::stod(s.substr(0, slash)) / den;
  } catch (...) {
    return 0;
  }
}

// Copies a text tag whatever the case of its name: "LANGUAGE" and "language" both match, provided
// `key` itself is given in lower case. If several names match, the last one in the object's order
// wins. Without a match `into` is left as it was, so readers must expect the member to be absent.
void copy_tag(const Json& tags, const char* key, Json& into, const char* as) {
  if (!tags.is_object()) return;
  for (auto it = tags.begin(); it != tags.end(); ++it) {
    std::string k = host::ascii_lower(it.key());
    if (k == key && it->is_string()) into[as] = *it;
  }
}

}  // namespace

// Lists FFmpeg's formats and encoders and tries the hardware ones. The answer is kept until the
// process ends, so an FFmpeg or driver installed later shows only after a restart. A failed or
// cancelled call stores nothing, and the next one starts from the beginning.
Json capabilities(const Json&, sidecar::CommandContext& ctx) {
  static std::timed_mutex mu;
  static Json cached;
  // A second call waits for the first one's lists, and still answers its own cancel at once.
  std::unique_lock lock(mu, std::defer_lock);
  while (!lock.try_lock_for(std::chrono::milliseconds(50)))
    if (ctx.cancelled()) throw CommandError{"Cancelled."};
  if (!cached.is_null()) return cached;
  std::string ffmpeg = sidecar::find_program("ffmpeg");
  if (ffmpeg.empty()) throw CommandError{"ffmpeg not found: install FFmpeg to convert video."};
  auto lists = sidecar::ffmpeg_lists(ffmpeg, &ctx.cancel_token());
  // Asked before the lists are judged: a listing cut short by a cancel could be empty and would
  // then be reported as a damaged installation.
  if (ctx.cancelled()) throw CommandError{"Cancelled."};
  if (lists.muxers.empty() && lists.encoders.empty())
    throw CommandError{"ffmpeg did not list its formats and encoders; the installation looks damaged."};

  // Reading and writing are looked up separately, because an FFmpeg build can have a container's
  // demuxer without its muxer.
  Json containers = Json::object();
  for (const auto& c : video_formats().formats)
    containers[std::string(c.id)] = {{"read", lists.demuxers.count(std::string(c.demuxer)) != 0},
                                      {"write", lists.muxers.count(std::string(c.muxer)) != 0}};

  // A hardware encoder counts only when a probe encode with it succeeds on this machine (its device
  // present and working); the others are listed as unavailable.
  std::vector<std::string> nodes = render_nodes();
  // Declared outside the codec loop because one working encoder of any codec is enough to mark its
  // vendor as available.
  bool nvidia = false, intel = false, amd = false, apple = false, vaapi = false;
  Json codecs = Json::object();
  for (const auto& [id, label, ffname] : video_formats().codecs) {
    Json soft = Json::array(), hard = Json::array(), unavailable = Json::array();
    for (const auto& [enc, info] : lists.encoders) {
      // Encoders are filed by the codec they report, not by their own name, which need not contain
      // it.
      if (!info.second || info.first != ffname) continue;
      if (!hardware_encoder(enc)) {
        soft.push_back(enc);
        continue;
      }
      // A cheap look for the device comes before the probe encode: NVENC needs /dev/nvidiactl, QSV
      // and VAAPI need at least one render node. Encoders with any other hardware mark count as
      // having no device and go to the unavailable list unprobed.
      bool device = enc.find("_nvenc") != std::string::npos ? exists("/dev/nvidiactl")
                    : enc.find("_qsv") != std::string::npos || enc.find("_vaapi") != std::string::npos ? !nodes.empty()
                                                                                                      : false;
      // NVENC can get here with no render node at all, and front() on an empty vector is
      // undefined, hence the empty text in its place.
      bool works = device && probe_hardware_encoder(ffmpeg, enc, nodes.empty() ? "" : nodes.front(), &ctx.cancel_token());
      // A probe ended by a cancel would look like one that failed. Leaving here keeps a working
      // encoder from being cached as unavailable.
      if (ctx.cancelled()) throw CommandError{"Cancelled."};
      (works ? hard : unavailable).push_back(enc);
      if (!works) continue;
      nvidia |= enc.find("_nvenc") != std::string::npos;
      intel |= enc.find("_qsv") != std::string::npos;
      amd |= enc.find("_amf") != std::string::npos;
      apple |= enc.find("_videotoolbox") != std::string::npos;
      vaapi |= enc.find("_vaapi") != std::string::npos;
    }
    codecs[std::string(id)] = {{"softwareEncoders", soft}, {"hardwareEncoders", hard}, {"unavailableHardwareEncoders", unavailable}};
  }
  Json accels = Json::array();
  accels.push_back({{"vendor", "nvidia"}, {"available", nvidia}});
  accels.push_back({{"vendor", "intel"}, {"available", intel}, {"devices", nodes}});
  accels.push_back({{"vendor", "amd"}, {"available", amd}, {"devices", nodes}});
  accels.push_back({{"vendor", "vaapi"}, {"available", vaapi}, {"devices", nodes}});
  accels.push_back({{"vendor", "apple"}, {"available", apple}});
  // Assigned only once everything is complete, since a non-null value is what later calls take as
  // the finished answer.
  cached = {{"containers", containers}, {"videoCodecs", codecs}, {"hwAccels", accels}};
  return cached;
}

// Sorts the probe's streams by type into one record. Missing numbers become 0 and missing texts
// become empty, but pixelFormat, fieldOrder, colorTransfer and bitRateKbps are set on a stream
// only when the probe has them, so readers must test for those. The file need not be readable by
// then, as the size can come from the probe.
Json video_input(const std::string& path, const Json& probe, bool with_metadata) {
  // The conditional yields a temporary, and binding it to a const reference keeps it alive to the
  // end of the function.
  const Json& format = probe.contains("format") ? probe["format"] : Json::object();
  Json input;
  input["path"] = path;
  const std::string ext = sidecar::lower_extension(path);
  const auto* container = container_of_extension(ext);
  // An extension outside the vocabulary is passed on as it is, so this value is not always a known
  // container id.
  input["container"] = container ? std::string(container->id) : ext;
  struct stat st{};
  // The size on disk is preferred; the probe's own figure is used only when stat fails.
  input["bytes"] = ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size)
                                                   : static_cast<std::uint64_t>(number_of(format.value("size", Json())));
  input["durationSeconds"] = number_of(format.value("duration", Json()));
  Json videos = Json::array(), audios = Json::array(), subtitles = Json::array(), attachments = Json::array();
  for (const auto& s : probe.value("streams", Json::array())) {
    if (!s.is_object()) continue;
    std::string type = s.value("codec_type", "");
    // The index is the stream's number in the whole file, not its place in these lists: with video
    // at 0 and audio at 1 and 2, the second audio entry carries index 2.
    Json e = {{"index", s.value("index", 0)}, {"codec", s.value("codec_name", "")}};
    copy_tag(s.value("tags", Json()), "language", e, "language");
    copy_tag(s.value("tags", Json()), "title", e, "title");
    if (type == "video") {
      // A still picture in an audio or video file (cover art) is an attachment, not a stream to convert.
      if (s.contains("disposition") && s["disposition"].value("attached_pic", 0) == 1) {
        attachments.push_back(e);
        continue;
      }
      e["width"] = s.value("width", 0);
      e["height"] = s.value("height", 0);
      e["fps"] = rate_of(s.value("avg_frame_rate", Json()));
      if (s.contains("pix_fmt")) e["pixelFormat"] = s["pix_fmt"];
      if (s.contains("field_order")) e["fieldOrder"] = s["field_order"];
      if (s.contains("color_transfer")) e["colorTransfer"] = s["color_transfer"];
      // From bits to kilobits per second: "4500000" becomes 4500.
      if (s.contains("bit_rate")) e["bitRateKbps"] = number_of(s["bit_rate"]) / 1000.0;
      videos.push_back(e);
    } else if (type == "audio") {
      e["channels"] = s.value("channels", 0);
      e["sampleRate"] = number_of(s.value("sample_rate", Json()));
      if (s.contains("bit_rate")) e["bitRateKbps"] = number_of(s["bit_rate"]) / 1000.0;
      audios.push_back(e);
    } else if (type == "subtitle") {
      subtitles.push_back(e);
    } else if (type == "attachment") {
      copy_tag(s.value("tags", Json()), "filename", e, "filename");
      attachments.push_back(e);
    }
  }
  Json chapters = Json::array();
  for (const auto& c : probe.value("chapters", Json::array())) {
    // Entries that are no objects are left out, so this list can be shorter than the probe's.
    // extract_metadata relies on exactly this rule to match the two up again.
    if (!c.is_object()) continue;
    Json e = {{"start", number_of(c.value("start_time", Json()))}, {"end", number_of(c.value("end_time", Json()))}};
    copy_tag(c.value("tags", Json()), "title", e, "title");
    chapters.push_back(e);
  }
  // The first video stream's field order beside the streams: a compress plan's inputs leave their streams out.
  if (!videos.empty()) input["fieldOrder"] = videos.front().value("fieldOrder", "");
  // So is its transfer (an HDR source's PQ or HLG) and its pixel format's depth.
  if (!videos.empty() && videos.front().contains("colorTransfer")) input["colorTransfer"] = videos.front()["colorTransfer"];
  if (!videos.empty() && videos.front().contains("pixelFormat")) input["pixelFormat"] = videos.front()["pixelFormat"];
  input["videoStreams"] = videos;
  input["audioStreams"] = audios;
  input["subtitleStreams"] = subtitles;
  input["chapters"] = chapters;
  input["attachments"] = attachments;
  if (with_metadata) {
    input["formatName"] = format.value("format_name", "");
    input["bitRateKbps"] = number_of(format.value("bit_rate", Json())) / 1000.0;
    input["metadata"] = format.value("tags", Json::object());
  }
  return input;
}

// Walks, filters, probes and then gathers, in that order. A file that cannot be probed becomes an
// entry in "skipped" and the scan goes on, while a cancel ends the whole scan without a partial
// answer.
Json scan_videos(const Json& payload, sidecar::CommandContext& ctx) {
  auto paths = sidecar::string_list(payload, "paths", true);
  bool recursive = sidecar::optional_bool(payload, "recursive", true);
  auto max_files = sidecar::optional_int(payload, "maxFiles", 50000, 1, 5000000);
  auto containers = sidecar::string_list(payload, "containers", false);
  bool metadata = sidecar::optional_bool(payload, "probeMetadata", false);
  bool skip_junk = sidecar::optional_bool(payload, "skipJunkDirectories", true);

  std::set<std::string> wanted(containers.begin(), containers.end());
  sidecar::WalkOptions walk;
  walk.recursive = recursive;
  walk.max_files = static_cast<std::size_t>(max_files);
  walk.skip_junk = skip_junk;
  walk.cancel = &ctx.cancel_token();
  // The walk offers only the extension, so files with a shared extension pass here and are judged
  // by content afterwards. An empty `wanted` lets every known container through.
  walk.accept = [&](const std::string& ext) {
    const auto* container = container_of_extension(ext);
    return container && (wanted.empty() || wanted.count(std::string(container->id)));
  };
  auto found = sidecar::walk_paths(paths, walk);
  if (found.cancelled || ctx.cancelled()) throw CommandError{"Scan cancelled."};
  // Files of the extensions other files share are told by their first bytes. Found in a folder, those
  // that are no recording are left out quietly; given by name, they are told.
  Json skipped = Json::array();
  std::erase_if(found.files, [&](const sidecar::WalkedFile& f) {
    if (!vorn::formats::judged_by_content(sidecar::lower_extension(f.path)) || recording_by_content(f.path)) return false;
    // The path equals its root when the file itself was named in the request. A "/src/main.ts"
    // found by walking "/src" has "/src" as its root and is dropped without a word.
    if (f.path == f.root.str())
      skipped.push_back({{"path", f.path},
                         {"reason", "It is not a video: its contents are not an MPEG transport stream (a file of another kind, such as program source)."}});
    return true;
  });

  // One slot per file in both lists: a worker writes only to its own index, so no lock is needed,
  // and the answer keeps the walk's order whichever probe ends first.
  std::vector<Json> inputs(found.files.size());
  std::vector<std::string> failures(found.files.size());
  sidecar::shared_pool().run_all(found.files.size(), [&](std::size_t i) {
    if (ctx.cancelled()) return;
    try {
      inputs[i] = video_input(found.files[i].path, sidecar::probe_media(found.files[i].path, &ctx.cancel_token()), metadata);
    } catch (const CommandError& e) {
      failures[i] = e.message;
    }
  });
  // Must stand before the loop below. Workers that saw the cancel leave a null record and no
  // failure text, which would turn into skipped entries with an empty reason.
  if (ctx.cancelled()) throw CommandError{"Scan cancelled."};
  std::vector<Json> probed;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    if (!inputs[i].is_null()) probed.push_back(std::move(inputs[i]));
    else skipped.push_back({{"path", found.files[i].path}, {"reason", failures[i]}});
  }
  // Has to come before the return, which moves the records out of `probed`.
  scanned_videos().hold(probed);
  return {{"files", Json(std::move(probed))}, {"skipped", skipped}, {"truncated", found.truncated}, {"warnings", found.warnings}};
}

// Reads one file through the same record a scan builds, with the container's metadata switched on,
// then adds the raw tags from the same probe. The file is probed once.
Json extract_metadata(const Json& payload, sidecar::CommandContext& ctx) {
  sidecar::Payload p(payload);
  const std::string path = p.text("path");
  if (!std::filesystem::path(path).is_absolute()) p.refuse("path", "an absolute path");
  struct stat st{};
  // stat follows links, so a link to a regular file is accepted. Folders, pipes and devices are
  // refused before the probe tries to open them.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) throw CommandError{"The file " + path + " is missing or is not a regular file."};
  Json probe = sidecar::probe_media(path, &ctx.cancel_token());
  if (ctx.cancelled()) throw CommandError{"Cancelled."};
  Json answer = video_input(path, probe, true);
  // Every tag as the file holds it, of every stream and chapter, beside the record a scan gives.
  auto tags_of = [](const Json& item) {
    const Json& tags = item.value("tags", Json::object());
    return tags.is_object() ? tags : Json::object();
  };
  Json streams = Json::array();
  // Streams of every type are listed here, including data streams, which video_input puts in none
  // of its lists.
  for (const auto& s : probe.value("streams", Json::array()))
    if (s.is_object())
      streams.push_back({{"index", s.value("index", 0)}, {"type", s.value("codec_type", "")}, {"codec", s.value("codec_name", "")}, {"tags", tags_of(s)}});
  answer["streams"] = streams;
  Json& chapters = answer["chapters"];
  const Json probed_chapters = probe.value("chapters", Json::array());
  // `i` runs over the probe's chapters and `c` over the record's, which lacks the non-objects.
  // With an object, a null and another object, the third probed chapter belongs to chapters[1], so
  // `c` moves only on objects.
  for (std::size_t i = 0, c = 0; i < probed_chapters.size(); ++i)
    if (probed_chapters[i].is_object() && c < chapters.size()) chapters[c++]["tags"] = tags_of(probed_chapters[i]);
  return answer;
}

}  // namespace video
