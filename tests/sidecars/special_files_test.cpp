// Pipes, devices and folders where an engine expects a file: every command that takes a path answers
// with a sentence at once instead of waiting for a writer that never comes (a FIFO) or reading for ever
// (/dev/zero), and the engine still ends when its input closes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "sidecars/engine_checks.hpp"
#include "sidecars/sidecar_process.hpp"
#include "support/temp_dir.hpp"

using namespace std::chrono_literals;
using Json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

// The special files a test plants, each named like a file the command takes (`name` with its
// extension): a FIFO nobody writes to, a link to /dev/zero and a folder.
std::vector<std::pair<std::string, fs::path>> plant_special(const fs::path& dir, const std::string& name) {
  fs::path fifo = dir / ("pipe-" + name), zero = dir / ("zero-" + name), folder = dir / ("folder-" + name);
  EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", zero);
  fs::create_directory(folder);
  return {{"FIFO", fifo}, {"/dev/zero", zero}, {"folder", folder}};
}

struct Case {
  const char* program;
  const char* command;
  const char* name;  // the name of the planted file
  std::function<Json(const fs::path& special, const fs::path& out)> payload;
  // The sentence the answer carries: the error of a refused command, or the refusal inside a row.
  std::function<std::string(const Json& response)> sentence;
};

std::string error_sentence(const Json& r) { return r.value("ok", true) ? "" : r.value("error", ""); }

TEST(SpecialFiles, EveryCommandThatTakesAPathRefusesPipesDevicesAndFoldersAtOnce) {
  test_support::TempDir dir("special-files"), data("special-data");
  ASSERT_TRUE(dir.ok() && data.ok());
  const fs::path out = dir.path() / "out";
  fs::create_directory(out);
  const std::vector<Case> cases = {
      {"vorn-video-sidecar", "read_thumbnail", "clip.mp4",
       [](const fs::path& f, const fs::path&) { return Json{{"path", f}, {"atSeconds", 0}, {"maxSize", 160}}; }, error_sentence},
      {"vorn-video-sidecar", "extract_thumbnails", "clip.mp4",
       [](const fs::path& f, const fs::path& o) {
         return Json{{"plan", {{"inputPath", f}, {"outputDir", o}, {"outputBaseName", "thumb"}, {"conflict", "rename"},
                               {"options", {{"mode", "single"}, {"width", 160}, {"format", "jpeg"}, {"qualityValue", 85}}}}}};
       },
       error_sentence},
      {"vorn-video-sidecar", "preview_encode", "clip.mp4",
       [](const fs::path& f, const fs::path& o) {
         Json variant = {{"id", "t1"}, {"label", "MP4"}, {"outputContainer", "mp4"}, {"videoCodec", "h264"}};
         return Json{{"plan", {{"input", {{"path", f}}}, {"outputDir", o}, {"atSeconds", 0}, {"previewSeconds", 4}, {"mode", "clip"},
                               {"conflict", "overwrite"}, {"variants", Json::array({variant})}}}};
       },
       error_sentence},
      {"vorn-audio-sidecar", "probe_loop_tags", "song.ogg",
       [](const fs::path& f, const fs::path&) { return Json{{"inputFiles", {f}}}; },
       [](const Json& r) { return r.value("ok", false) ? r["payload"]["results"][0].value("error", "") : ""; }},
      {"vorn-audio-sidecar", "extract_art", "song.mp3",
       [](const fs::path& f, const fs::path& o) { return Json{{"files", {f}}, {"outputFolder", o}}; },
       [](const Json& r) {
         if (!r.value("ok", false)) return r.value("error", "");
         const Json& row = r["payload"]["rows"][0];
         return row.value("status", "") == "failed" ? row.value("detail", "") : "";
       }},
      {"vorn-organize-sidecar", "picture_install_model", "manifest.json",
       [](const fs::path& f, const fs::path&) {
         // The planted file is a pack's manifest: the pack is a folder of its own holding it.
         fs::path pack = f.parent_path() / ("pack-" + f.filename().string());
         fs::create_directory(pack);
         fs::rename(f, pack / "manifest.json");
         return Json{{"sourcePath", pack}};
       },
       error_sentence},
  };
  std::map<std::string, std::unique_ptr<test_support::SidecarProcess>> engines;
  for (const Case& c : cases) {
    auto& engine = engines[c.program];
    if (!engine) {
      engine = test_support::start_engine(c.program, data.str());
      ASSERT_TRUE(engine->wait_ready()) << c.program << " did not start";
    }
    fs::path own = dir.path() / c.command;
    fs::create_directory(own);
    for (const auto& [kind, special] : plant_special(own, c.name)) {
      auto started = std::chrono::steady_clock::now();
      Json r = engine->call(c.command, c.payload(special, out), 5s);
      auto took = std::chrono::steady_clock::now() - started;
      if (r.is_null()) {
        ADD_FAILURE() << c.command << " did not answer for a " << kind;
        continue;
      }
      EXPECT_LT(took, 3s) << c.command << " on a " << kind;
      std::string sentence = c.sentence(r);
      EXPECT_FALSE(sentence.empty()) << c.command << " on a " << kind << ": " << r.dump().substr(0, 400);
      EXPECT_EQ(sentence.find('\n'), std::string::npos) << sentence;
    }
  }
  for (auto& [program, engine] : engines) EXPECT_EQ(engine->close_and_wait(5s), 0) << program << " did not end with its input";
  EXPECT_TRUE(test_support::finished_files(out).empty());
}

}  // namespace
