// Where the converting engines may write: the audio, picture and video engines each get the same rows
// (an output that climbs out of the run's output folder with "..", one behind a folder link that leads
// elsewhere, one whose name is a link to a file elsewhere, and a fair one) and refuse the same ones
// with the same sentence, writing nothing outside the output folder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include "common/output_rule.hpp"
#include "sidecars/engine_checks.hpp"
#include "sidecars/sidecar_process.hpp"
#include "support/shell_command.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using Json = nlohmann::json;
using test_support::ok_payload;
using test_support::quoted;

namespace {

struct EngineCase {
  const char* program;
  const char* source;  // the source's name, made by the command below
  const char* make;    // the command that makes it, "%s" for the path
  const char* ext;     // the output's extension
  // The request that converts `input` into `output` for a run whose output folder is `folder`.
  std::function<std::pair<std::string, Json>(const std::string& input, const std::string& output, const std::string& folder)> request;
  // The first result row of the answer.
  std::function<Json(const Json& answer)> row;
};

const EngineCase kEngines[] = {
    {"vorn-audio-sidecar", "a.wav", "ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=440:duration=0.3 %s", "mp3",
     [](const std::string& in, const std::string& out, const std::string& folder) {
       Json item = {{"inputFile", in}, {"outputFile", out}, {"outputFormat", "mp3"}, {"decision", "overwrite"}};
       return std::pair<std::string, Json>{"run_conversion", {{"conversionItems", {item}}, {"outputFilePath", folder}}};
     },
     [](const Json& answer) { return answer["rows"][0]; }},
    {"vorn-picture-sidecar", "a.png", "convert -seed 3 -size 32x24 plasma:fractal %s", "png",
     [](const std::string& in, const std::string& out, const std::string& folder) {
       Json row = {{"id", "r1"}, {"input", {{"path", in}}}, {"outputFile", out}, {"outputFormat", "png"}, {"decision", "convert"}, {"replacesExisting", true}};
       Json plan = {{"inputs", Json::array()}, {"outputDir", folder}, {"outputFormat", "png"}, {"outputFormats", {"png"}}};
       return std::pair<std::string, Json>{"convert_images", {{"plan", plan}, {"rows", {row}}}};
     },
     [](const Json& answer) { return answer["results"][0]; }},
    {"vorn-video-sidecar", "a.mp4", "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=64x48:rate=10:duration=0.5 -pix_fmt yuv420p %s", "mkv",
     [](const std::string& in, const std::string& out, const std::string& folder) {
       Json target = {{"id", "t"},
                      {"label", "mkv h264"},
                      {"outputContainer", "mkv"},
                      {"videoCodec", {{"codec", "h264"}, {"rateControl", "crf"}, {"qualityValue", 75}, {"preset", "veryfast"}, {"hwAccel", "none"}}},
                      {"conflict", "overwrite"}};
       Json row = {{"id", "r1"}, {"input", {{"path", in}, {"container", "mp4"}}}, {"targetId", "t"}, {"outputContainer", "mkv"},
                   {"outputFiles", {out}}, {"decision", "convert"}, {"replacesExisting", true}};
       return std::pair<std::string, Json>{"convert_videos", {{"plan", {{"outputDir", folder}, {"targets", {target}}}}, {"rows", {row}}}};
     },
     [](const Json& answer) { return answer["results"][0]; }},
};

}  // namespace

TEST(OutputRule, EveryConvertingEngineKeepsItsOutputsInsideTheRunsOutputFolder) {
  for (const auto& engine : kEngines) {
    SCOPED_TRACE(engine.program);
    test_support::TempDir dir("output-rule");
    ASSERT_TRUE(dir.ok());
    const fs::path src = dir.path() / "src", out = dir.path() / "out", elsewhere = dir.path() / "elsewhere";
    for (const auto& d : {src, out, elsewhere}) fs::create_directories(d);
    const std::string input = (src / engine.source).string();
    char cmd[512];
    std::snprintf(cmd, sizeof cmd, engine.make, quoted(input).c_str());
    ASSERT_EQ(std::system(cmd), 0) << cmd;
    fs::create_directory_symlink(elsewhere, out / "linked");
    const fs::path victim = elsewhere / (std::string("victim.") + engine.ext);
    std::ofstream(victim) << "precious";
    fs::create_symlink(victim, out / (std::string("link.") + engine.ext));

    test_support::SidecarProcess p(engine.program, {"--gui"},
                                   {{"XDG_DATA_HOME", (dir.path() / "data").string()}, {"VORN_APP_DATA_NAMESPACE", "Vorn-Test"}});
    ASSERT_TRUE(p.ok());
    struct Row {
      std::string output;
      const char* refusal;  // nullptr: converted
    };
    const std::string name = std::string("a.") + engine.ext;
    const Row rows[] = {
        {(out / ".." / "elsewhere" / name).string(), sidecar::kOutputOutsideFolder},
        {(out / "linked" / name).string(), sidecar::kOutputOutsideFolder},
        {(out / "linked" / "new" / name).string(), sidecar::kOutputOutsideFolder},
        {(out / (std::string("link.") + engine.ext)).string(), sidecar::kOutputIsLink},
        {(out / "fair" / name).string(), nullptr},
    };
    for (const auto& r : rows) {
      SCOPED_TRACE(r.output);
      auto [command, payload] = engine.request(input, r.output, out.string());
      Json row = engine.row(ok_payload(p.call(command, payload, std::chrono::seconds(60))));
      if (r.refusal) {
        EXPECT_EQ(row.value("status", ""), "failed") << row.dump();
        EXPECT_EQ(row.value("detail", ""), r.refusal) << row.dump();
      } else {
        EXPECT_EQ(row.value("status", ""), "completed") << row.dump();
        EXPECT_TRUE(fs::is_regular_file(r.output));
      }
    }
    EXPECT_EQ(test_support::bytes_of(victim), "precious");
    EXPECT_EQ(std::distance(fs::directory_iterator(elsewhere), fs::directory_iterator()), 1) << "something was written outside the output folder";
  }
}
