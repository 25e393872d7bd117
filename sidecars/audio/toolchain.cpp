/*
 * Finds the external programs and soundfonts the audio engine works with and reports them as JSON.
 * The ffmpeg and ffprobe paths are looked up once per process and shared, while toolchain_pin and
 * soundfonts look at the disk on each call. soundfonts lists the user's folder before the system
 * ones, and preflight reports the first entry. download_and_install_soundfont aims at that same
 * user folder, so an installed file shows up in the next list without being registered anywhere.
 */
#include "audio/toolchain.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <mutex>

#include "audio/rip/ripper.hpp"
#include "common/app_data.hpp"
#include "common/child_process.hpp"
#include "common/pinned_download.hpp"
#include "common/media_tools.hpp"
#include "common/platform_info.hpp"
#include "host/text.hpp"

namespace audio {

namespace fs = std::filesystem;
using sidecar::Json;

Json Soundfont::to_json() const {
  return {{"id", id}, {"name", name}, {"path", path}, {"bundled", bundled}, {"origin", bundled ? "bundled" : "user"}, {"sizeBytes", size}};
}

// Callers test for the empty path, because a file name joined to it would point into the working
// directory.
fs::path user_soundfonts_dir() {
  auto data = sidecar::app_data_dir();
  return data ? *data / "soundfonts" : fs::path();
}

std::vector<Soundfont> soundfonts() {
  std::vector<std::pair<fs::path, bool>> dirs;
  if (auto user = user_soundfonts_dir(); !user.empty()) dirs.emplace_back(user, false);
  dirs.emplace_back("/usr/share/sounds/sf2", true);
  dirs.emplace_back("/usr/share/soundfonts", true);
  std::vector<Soundfont> out;
  for (const auto& [dir, bundled] : dirs) {
    std::error_code ec;
    std::vector<fs::path> found;
    // The error_code forms do not throw: a folder that does not exist gives no entries, and one
    // that fails midway gives what was read so far.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::string ext = host::ascii_lower(it->path().extension().string());
      if ((ext == ".sf2" || ext == ".sf3") && it->is_regular_file(ec)) found.push_back(it->path());
    }
    // A directory is read in no fixed order. Sorting keeps the list, and with it the first entry
    // preflight picks, the same from call to call.
    std::sort(found.begin(), found.end());
    for (const auto& f : found) {
      Soundfont sf;
      sf.path = f.string();
      sf.name = f.stem().string();
      // The prefix keeps a user's file apart from a system file of the same name, and the
      // extension keeps x.sf2 apart from x.sf3, which share the name "x".
      sf.id = (bundled ? "bundled:" : "user:") + f.filename().string();
      sf.bundled = bundled;
      sf.size = fs::file_size(f, ec);
      out.push_back(std::move(sf));
    }
  }
  return out;
}

const std::string& ffmpeg_path() {
  // Set at the first call, also when several threads arrive together. A tool installed later is
  // found only by a new process.
  static const std::string path = sidecar::find_program("ffmpeg");
  return path;
}

const std::string& ffprobe_path() {
  static const std::string path = sidecar::find_program("ffprobe");
  return path;
}

// A tool's build as installed: its path, size and change time (no process is started to ask).
std::string tool_identity(const std::string& path) {
  struct stat st{};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return "missing";
  return path + "@" + std::to_string(st.st_size) + "-" + std::to_string(st.st_mtim.tv_sec);
}

// The paths stay cached but size and change time are read on each call, so a tool replaced in
// place changes the pin while the engine runs.
Json toolchain_pin() { return {{"ffmpeg", tool_identity(ffmpeg_path())}, {"ffprobe", tool_identity(ffprobe_path())}}; }

namespace {


Json binary_entry(const sidecar::ToolInfo& tool, bool required) {
  Json e = {{"name", tool.name}, {"present", tool.present()}, {"required", required}};
  if (!tool.path.empty()) e["path"] = tool.path;
  if (!tool.version.empty()) e["version"] = tool.version;
  if (!tool.error.empty()) e["error"] = tool.error;
  else if (tool.path.empty()) e["error"] = tool.name + " was not found beside the app or on PATH.";
  return e;
}

}  // namespace

Json preflight(const Json& payload, sidecar::CommandContext& ctx) {
  bool optional = payload.is_object() && sidecar::optional_bool(payload, "includeOptional", false);
  Json binaries = Json::array();
  // Each tool is asked under the command's cancel token: a cancel (or the engine's end) stops the
  // probe at once instead of after every tool's time limit.
  const sidecar::CancelToken* cancel = &ctx.cancel_token();
  binaries.push_back(binary_entry(sidecar::inspect_tool("ffmpeg", "-version", cancel), true));
  binaries.push_back(binary_entry(sidecar::inspect_tool("ffprobe", "-version", cancel), true));
  if (optional) {
    binaries.push_back(binary_entry(sidecar::inspect_tool("fluidsynth", "--version", cancel), false));
    binaries.push_back(binary_entry(sidecar::inspect_tool("cdda2wav", ""), false));
    binaries.push_back(binary_entry(sidecar::inspect_tool("fpcalc", "-version", cancel), false));
    binaries.push_back(binary_entry(sidecar::inspect_tool("makemkvcon", ""), false));
    // A soundfont is a file and no program, so nothing is probed: a ToolInfo with just a name and
    // a path gives it the same entry shape as the tools.
    sidecar::ToolInfo soundfont;
    soundfont.name = "soundfont";
    auto fonts = soundfonts();
    if (!fonts.empty()) soundfont.path = fonts.front().path;
    Json e = binary_entry(soundfont, false);
    // Replaces the message of binary_entry, which speaks of PATH, where no soundfont is looked
    // for.
    if (soundfont.path.empty()) e["error"] = "No .sf2 soundfont was found in the soundfonts folder.";
    binaries.push_back(e);
  }
  // This engine reads CDs on every platform it is built for; DVD titles need lsdvd and MakeMKV.
  Json ripping = {{"cd", true}, {"dvd", !sidecar::find_program("lsdvd").empty() && !sidecar::find_program("makemkvcon").empty()},
                  {"musicFolder", rip::music_folder()}};
  return {{"platform", sidecar::platform_name()}, {"arch", sidecar::arch_name()}, {"binaries", binaries}, {"ripping", ripping}};
}


Json download_and_install_soundfont(const Json& payload, sidecar::CommandContext& ctx) {
  sidecar::Payload p(payload);
  std::string id = p.text("catalogId");
  if (id != "fluidr3-gm") p.refuse("catalogId", "\"fluidr3-gm\"");
  auto data = sidecar::app_data_dir();
  if (!data) throw sidecar::CommandError{"The application data folder is not available (HOME is not set)."};
  fs::path sources = *data / "audio" / "soundfont-sources.json";
  std::ifstream in(sources, std::ios::binary);
  std::stringstream text;
  if (in) text << in.rdbuf();
  // A missing file counts as empty settings and ends in the message on how to set the address.
  // With exceptions off, parse marks bad text as discarded, which the next check refuses before
  // value() is called on it.
  Json settings = in ? Json::parse(text.str(), nullptr, false) : Json::object();
  if (settings.is_discarded() || !settings.is_object())
    throw sidecar::CommandError{"The soundfont download settings in " + sources.string() + " are not a JSON object; nothing was downloaded."};
  const Json entry = settings.value(id, Json::object());
  if (!entry.is_object() || !entry.contains("url"))
    throw sidecar::CommandError{"No download address is set for the FluidR3 GM soundfont. Set its https:// address and SHA-256 in " +
                                sources.string() + " ({\"fluidr3-gm\": {\"url\": \"https://…\", \"sha256\": \"…\"}}), or install the fluid-soundfont-gm package from your system's packages."};
  sidecar::PinnedSource source{entry.value("url", Json()).is_string() ? entry["url"].get<std::string>() : "",
                               entry.value("sha256", Json()).is_string() ? entry["sha256"].get<std::string>() : ""};
  // The name is fixed, so a repeated download aims at the same file, and soundfonts lists it as
  // "user:FluidR3_GM.sf2".
  fs::path target = user_soundfonts_dir() / "FluidR3_GM.sf2";
  sidecar::install_pinned_download(source, target, sidecar::https_fetch(512u << 20), &ctx.cancel_token());
  return {{"message", "FluidR3 GM was downloaded, matched its pinned SHA-256 and was installed into " + target.parent_path().string() + "."}};
}

}  // namespace audio
