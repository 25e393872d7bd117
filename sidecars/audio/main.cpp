// The audio sidecar. --gui: the JSON-lines protocol with the audio commands (so far the tools check
// `preflight`); --presets: the preset service; --api --port=N: the automation API.
#include <filesystem>
#include <string>
#include <vector>

#include "common/app_data.hpp"
#include "common/app_main.hpp"
#include "common/child_process.hpp"
#include "audio/presets.hpp"
#include "common/media_tools.hpp"
#include "common/platform_info.hpp"

namespace fs = std::filesystem;
using sidecar::Json;

namespace {

// A General MIDI soundfont in the user's soundfont folder or the system's.
std::string find_soundfont() {
  std::vector<fs::path> dirs;
  if (auto data = sidecar::app_data_dir()) dirs.push_back(*data / "soundfonts");
  dirs.push_back("/usr/share/sounds/sf2");
  dirs.push_back("/usr/share/soundfonts");
  for (const auto& dir : dirs) {
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::string ext = it->path().extension().string();
      for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if ((ext == ".sf2" || ext == ".sf3") && it->is_regular_file(ec)) return it->path().string();
    }
  }
  return {};
}

Json binary_entry(const sidecar::ToolInfo& tool, bool required) {
  Json e = {{"name", tool.name}, {"present", tool.present()}, {"required", required}};
  if (!tool.path.empty()) e["path"] = tool.path;
  if (!tool.version.empty()) e["version"] = tool.version;
  if (!tool.error.empty()) e["error"] = tool.error;
  else if (tool.path.empty()) e["error"] = tool.name + " was not found beside the app or on PATH.";
  return e;
}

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
    sidecar::ToolInfo soundfont;
    soundfont.name = "soundfont";
    soundfont.path = find_soundfont();
    Json e = binary_entry(soundfont, false);
    if (soundfont.path.empty()) e["error"] = "No .sf2 soundfont was found in the soundfonts folder.";
    binaries.push_back(e);
  }
  return {{"platform", sidecar::platform_name()}, {"arch", sidecar::arch_name()}, {"binaries", binaries}};
}

}  // namespace

int main(int argc, char** argv) {
  sidecar::Program program;
  program.name = "vorn-audio-sidecar";
  program.capabilities_command = "preflight";
  program.add_commands = [](sidecar::Server& server) { server.add("preflight", preflight); };
  program.check_engine = []() -> std::optional<std::string> {
    if (sidecar::find_program("ffmpeg").empty() || sidecar::find_program("ffprobe").empty())
      return "ffmpeg not found: audio conversion needs FFmpeg (ffmpeg and ffprobe).";
    return std::nullopt;
  };
  program.presets = audio::run_preset_service;
  return sidecar::program_main(argc, argv, program);
}
