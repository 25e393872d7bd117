// The video engine over clips made at test time with ffmpeg's testsrc and sine sources: a table of
// targets converted and checked with ffprobe, planning with its conflicts and paging, bad inputs,
// cancel and a kill in the middle of a run, and the tools (thumbnails, streams, clips, previews).
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>
#include <fstream>
#include <set>
#include <thread>

#include "common/batch_runner.hpp"
#include "host/text.hpp"
#include "sidecars/engine_checks.hpp"
#include "sidecars/sidecar_process.hpp"
#include "support/made_once.hpp"
#include "support/shell_command.hpp"
#include "support/temp_dir.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

using test_support::quoted;
using test_support::shell;

// A clip of `seconds` at 160x120 and 25 fps with a tone, in the container the name's extension says.
void make_clip(const fs::path& path, double seconds, const std::string& extra = "", const std::string& size = "160x120") {
  std::string cmd = "ffmpeg -nostdin -v error -y -f lavfi -i " + quoted("testsrc=size=" + size + ":rate=25:duration=" + std::to_string(seconds)) +
                    " -f lavfi -i " + quoted("sine=frequency=440:duration=" + std::to_string(seconds)) + " -shortest " + extra + " {out}";
  ASSERT_TRUE(test_support::made_once(cmd, path)) << cmd;
}

Json probe(const fs::path& path) {
  Json j = Json::parse(shell("ffprobe -v error -print_format json -show_format -show_streams " + quoted(path.string())), nullptr, false);
  return j.is_discarded() ? Json() : j;
}

Json video_stream(const Json& probe) {
  for (const auto& s : probe.value("streams", Json::array()))
    if (s.value("codec_type", "") == "video") return s;
  return Json();
}

using test_support::finished_files;
using test_support::ok_payload;
using test_support::seconds;

// A target as the wizard builds it, with the defaults and then the given fields.
Json target(const std::string& id, const std::string& container, const std::string& codec, const Json& extra = Json::object()) {
  Json t = {{"id", id},
            {"label", container + " " + codec},
            {"outputContainer", container},
            {"videoCodec", {{"codec", codec}, {"rateControl", "crf"}, {"qualityValue", 75}, {"preset", "veryfast"},
                            {"keyframeIntervalSeconds", 2}, {"twoPass", false}, {"hwAccel", "auto"}}},
            {"resize", {{"mode", "none"}, {"filter", "lanczos"}, {"noUpscale", true}, {"aspect", "auto"}, {"padColor", "#000000"}}},
            {"trim", {{"mode", "none"}, {"frameAccurate", true}}},
            {"audio", {{"tracks", Json::array()}, {"globalNormalize", false}}},
            {"subtitles", {{"tracks", Json::array()}}},
            {"metadata", {{"mode", "keep-all"}, {"keepChapters", true}, {"keepAttachments", true}, {"preserveHdr", true}, {"stripDeviceIdentity", false}}},
            {"rename", {{"template", "{filename}.{ext}"}, {"lowercaseExt", true}, {"enforceOutputDir", true}}},
            {"conflict", "rename"},
            {"webOptimize", true}};
  t.merge_patch(extra);
  return t;
}

class VideoEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    fs::create_directories(src());
    fs::create_directories(out());
  }
  std::unique_ptr<test_support::SidecarProcess> start() {
    auto p = std::make_unique<test_support::SidecarProcess>(
        "vorn-video-sidecar", std::vector<std::string>{"--gui"},
        std::vector<std::pair<std::string, std::string>>{{"XDG_DATA_HOME", (dir_.path() / "data").string()}, {"VORN_APP_DATA_NAMESPACE", "Vorn-Test"}});
    EXPECT_TRUE(p->ok());
    return p;
  }
  Json scan(test_support::SidecarProcess& p, const std::vector<std::string>& paths) {
    return ok_payload(p.call("scan_videos", {{"paths", paths}, {"recursive", true}, {"maxFiles", 50000}}))["files"];
  }
  Json plan_request(const Json& inputs, const Json& targets) {
    return {{"inputs", inputs}, {"outputDir", out().string()}, {"targets", targets}, {"selfConvert", "ask"},
            {"preserveStructure", false}, {"sourceRoots", Json::array()}};
  }
  fs::path src() const { return dir_.path() / "src"; }
  fs::path out() const { return dir_.path() / "out"; }
  test_support::TempDir dir_{"video-engine"};
};

}  // namespace

TEST_F(VideoEngine, ATableOfTargetsGivesOutputsOfTheAskedCodecContainerSizeAndLength) {
  make_clip(src() / "a.mp4", 2.0, "-c:v libx264 -pix_fmt yuv420p -c:a aac");
  auto p = start();
  auto caps = ok_payload(p->call("get_capabilities"));
  EXPECT_NE(caps["videoCodecs"]["h264"]["softwareEncoders"].dump().find("libx264"), std::string::npos);
  EXPECT_TRUE(caps["videoCodecs"]["h264"]["hardwareEncoders"].is_array());

  struct Case {
    Json target;
    std::string ext, codec;
    int width, height;
    double seconds;
  };
  std::vector<Case> cases = {
      {target("t1", "mp4", "h264", {{"resize", {{"mode", "fit"}, {"width", 80}, {"height", 80}}}}), "mp4", "h264", 80, 60, 2.0},
      {target("t2", "webm", "vp9"), "webm", "vp9", 160, 120, 2.0},
      {target("t3", "mkv", "ffv1", {{"resize", {{"mode", "exact"}, {"width", 100}, {"height", 100}}}}), "mkv", "ffv1", 100, 100, 2.0},
      {target("t4", "mov", "prores", {{"resize", {{"mode", "percent"}, {"percent", 50}, {"noUpscale", true}}}}), "mov", "prores", 80, 60, 2.0},
      {target("t5", "ogv", "theora"), "ogv", "theora", 160, 120, 2.0},
      {target("t6", "gif", "gif", {{"resize", {{"mode", "fill"}, {"width", 64}, {"height", 64}}}}), "gif", "gif", 64, 64, 2.0},
      // trim: 0.5 s to 1.5 s
      {target("t7", "mkv", "h264", {{"trim", {{"mode", "range"}, {"startSeconds", 0.5}, {"endSeconds", 1.5}}}, {"rename", {{"template", "{filename}-cut.{ext}"}}}}),
       "mkv", "h264", 160, 120, 1.0},
      // a pair the container cannot carry is never sent: mp4 takes its fallback codec
      {target("t8", "mp4", "vp9", {{"rename", {{"template", "{filename}-fallback.{ext}"}}}, {"resize", {{"mode", "preset"}, {"preset", "360p"}}}}),
       "mp4", "h264", 160, 120, 2.0},
      // bitrate mode with two passes
      {target("t9", "mkv", "vp8", {{"videoCodec", {{"rateControl", "vbr"}, {"twoPass", true}}}}), "mkv", "vp8", 160, 120, 2.0},
  };
  Json targets = Json::array();
  for (const auto& c : cases) targets.push_back(c.target);
  auto inputs = scan(*p, {src().string()});
  ASSERT_EQ(inputs.size(), 1u);
  auto plan = ok_payload(p->call("plan_conversions", plan_request(inputs, targets)));
  ASSERT_EQ(plan["rows"].size(), cases.size());
  EXPECT_EQ(plan["readyRowCount"], cases.size());
  EXPECT_EQ(plan["warnings"].size(), 1u) << plan["warnings"].dump();

  // The rows form as the page sends it, with a dry run first: nothing is written.
  Json run = {{"plan", {{"inputs", inputs}, {"outputDir", out().string()}, {"targets", targets}, {"preserveStructure", false},
                        {"sourceRoots", Json::array()}, {"dryRun", true}}},
              {"rows", plan["rows"]}};
  auto dry = ok_payload(p->call("convert_videos", run));
  EXPECT_EQ(dry["dryRun"], true);
  EXPECT_EQ(dry["completed"], cases.size());
  EXPECT_TRUE(finished_files(out()).empty());

  run["plan"].erase("dryRun");
  ASSERT_TRUE(p->send("run", "convert_videos", run));
  auto result = ok_payload(p->response("run", 180s));
  ASSERT_EQ(result["completed"], cases.size()) << result.dump(1);
  EXPECT_TRUE(p->wait_for([](const Json& j) { return j.value("event", "") == "convert-progress" && j["payload"].contains("outputSeconds"); }, 1s).is_object());
  EXPECT_TRUE(p->wait_for([](const Json& j) { return j.value("event", "") == "worker-stats"; }, 1s).is_object());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Json& item = result["results"][i];
    ASSERT_EQ(item["status"], "completed") << item.dump();
    fs::path file = item["outputs"][0]["path"].get<std::string>();
    EXPECT_EQ(file.extension(), "." + cases[i].ext);
    Json pr = probe(file);
    Json v = video_stream(pr);
    EXPECT_EQ(v.value("codec_name", ""), cases[i].codec) << file;
    EXPECT_EQ(v.value("width", 0), cases[i].width) << file;
    EXPECT_EQ(v.value("height", 0), cases[i].height) << file;
    EXPECT_NEAR(seconds(pr), cases[i].seconds, 0.1) << file;  // a frame is 0.04 s; containers round up to their audio
    EXPECT_EQ(item["outputs"][0]["bytes"], fs::file_size(file));
  }
  // fast start: the index comes before the media in the MP4
  std::ifstream mp4(result["results"][0]["outputs"][0]["path"].get<std::string>(), std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(mp4)), std::istreambuf_iterator<char>());
  EXPECT_LT(bytes.find("moov"), bytes.find("mdat"));
  EXPECT_EQ(finished_files(out()).size(), cases.size());
}

TEST_F(VideoEngine, PlansConflictsPagesThePlanAndResolvesThemWithoutSharingAnOutput) {
  make_clip(src() / "a.mp4", 1.0);
  make_clip(src() / "b.mkv", 1.0);
  fs::create_directories(src() / "deep");
  make_clip(src() / "deep" / "c.webm", 1.0, "-c:v libvpx -c:a libopus");
  std::ofstream(out() / "a.mp4") << "an earlier output";
  auto p = start();
  auto inputs = scan(*p, {src().string()});
  ASSERT_EQ(inputs.size(), 3u);

  // Two targets writing the same name under "overwrite" never share a file; the existing one asks.
  Json targets = {target("target-1", "mp4", "h264", {{"conflict", "ask"}}), target("target-2", "mp4", "hevc", {{"conflict", "overwrite"}})};
  Json request = plan_request(inputs, targets);
  request["preserveStructure"] = true;
  request["sourceRoots"] = Json::array({src().string()});
  request["omitRows"] = true;
  auto plan = ok_payload(p->call("plan_conversions", request));
  EXPECT_TRUE(plan["rows"].empty());
  EXPECT_EQ(plan["rowCount"], 6);
  EXPECT_EQ(plan["pendingConflictCount"], 1);
  EXPECT_TRUE(p->wait_for([](const Json& j) { return j.value("event", "") == "plan-progress" && j["payload"]["phase"] == "finalizing"; }, 1s).is_object());
  std::string id = plan["planId"];
  Json rows = Json::array();
  for (int offset = 0;; offset += 4) {
    auto page = ok_payload(p->call("get_prepared_plan", {{"planId", id}, {"offset", offset}, {"limit", 4}}));
    for (const auto& r : page["rows"]) rows.push_back(r);
    if (!page["hasMore"].get<bool>()) break;
  }
  ASSERT_EQ(rows.size(), 6u);
  std::set<std::string> outputs;
  for (const auto& r : rows) outputs.insert(r["outputFiles"][0].get<std::string>());
  EXPECT_EQ(outputs.size(), 6u) << rows.dump(1);
  EXPECT_EQ(rows[0]["conflictKind"], "existing-output");
  EXPECT_EQ(rows[1]["outputFiles"][0], (out() / "a-copy(1).mp4").string());  // duplicate of row 1, renamed under overwrite
  EXPECT_EQ(rows[4]["outputFiles"][0], (out() / "deep" / "c.mp4").string());  // structure from the selected folder

  auto bad = p->call("resolve_prepared_plan_conflicts", {{"planId", id}, {"rowId", "row-1"}, {"resolution", "explode"}});
  EXPECT_NE(bad.value("error", "").find("resolution"), std::string::npos);
  auto resolved = ok_payload(p->call("resolve_prepared_plan_conflicts", {{"planId", id}, {"resolution", "rename"}}));
  EXPECT_EQ(resolved["pendingConflictCount"], 0);
  EXPECT_EQ(resolved["readyRowCount"], 6);
  auto first = ok_payload(p->call("get_prepared_plan", {{"planId", id}, {"offset", 0}, {"limit", 1}}))["rows"][0];
  EXPECT_EQ(first["outputFiles"][0], (out() / "a-copy(2).mp4").string());

  // Compress: each input's own container, the target id of the plan found again by the run.
  auto compress = plan_request(inputs, Json::array({target("target-1", "mp4", "vp9")}));
  compress["sameAsInput"] = true;
  auto cplan = ok_payload(p->call("plan_conversions", compress));
  ASSERT_EQ(cplan["rows"].size(), 3u);
  EXPECT_EQ(cplan["rows"][1]["targetId"], "target-1-same-mkv");
  EXPECT_EQ(cplan["rows"][2]["outputContainer"], "webm");
  Json run = {{"plan", {{"inputs", Json::array()}, {"outputDir", out().string()}, {"targets", Json::array({target("target-1", "mp4", "vp9")})},
                        {"maxConcurrentEncoders", 3}, {"ffmpegThreadsPerEncoder", 1}}},
              {"usePreparedPlan", true}, {"planId", cplan["planId"]}, {"preparedPlanConflictResolution", "rename"}};
  ASSERT_TRUE(p->send("c", "convert_videos", run));
  auto done = ok_payload(p->response("c", 120s));
  ASSERT_EQ(done["completed"], 3) << done.dump(1);
  EXPECT_EQ(video_stream(probe(done["results"][1]["outputs"][0]["path"].get<std::string>()))["codec_name"], "vp9");
  EXPECT_EQ(video_stream(probe(done["results"][0]["outputs"][0]["path"].get<std::string>()))["codec_name"], "h264");
  EXPECT_EQ(fs::file_size(out() / "a.mp4"), 17u);  // the earlier output is untouched

  // A folder job whose output folder is inside the selected folder skips what lies there.
  fs::create_directories(src() / "converted");
  make_clip(src() / "converted" / "old.mkv", 0.5);
  auto again = plan_request(scan(*p, {src().string()}), Json::array({target("target-1", "mkv", "h264")}));
  again["outputDir"] = (src() / "converted").string();
  again["sourceRoots"] = Json::array({src().string()});
  auto skipped = ok_payload(p->call("plan_conversions", again));
  EXPECT_EQ(skipped["rows"].size(), 3u) << skipped.dump(1);
  EXPECT_NE(skipped["warnings"].dump().find("old.mkv"), std::string::npos);
  EXPECT_NE(p->call("get_prepared_plan", {{"planId", "nope"}}).value("error", "").find("no longer held"), std::string::npos);
}

// Same-named sources in two subfolders (as a watch over subfolders sends them): with the folder layout
// kept each lands in its own subfolder; flat, the later takes a copy name even under "skip", since no
// file is on the disk yet; with the name already on the disk, "skip" leaves both alone.
TEST_F(VideoEngine, SameNamedSourcesOfOneBatchNeverWriteOneOutput) {
  fs::create_directories(src() / "Sub2");
  fs::create_directories(src() / "Sub3");
  make_clip(src() / "Sub2" / "a.mp4", 1.0);
  make_clip(src() / "Sub3" / "a.mp4", 2.0);
  auto p = start();
  auto inputs = scan(*p, {src().string()});
  ASSERT_EQ(inputs.size(), 2u);
  const bool sub2_first = inputs[0]["path"].get<std::string>().find("Sub2") != std::string::npos;
  struct Case {
    const char* name;
    bool preserve;
    bool on_disk;
    std::vector<std::string> outputs;  // by the scan's order of the sources
    std::vector<std::string> decisions;
  };
  const std::vector<Case> cases = {
      {"folder layout kept", true, false, {"Sub2/a.mp4", "Sub3/a.mp4"}, {"convert", "convert"}},
      {"flat", false, false, {"a.mp4", "a-copy(1).mp4"}, {"convert", "convert"}},
      {"flat, the name on the disk", false, true, {"a.mp4", "a.mp4"}, {"skip", "skip"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(out());
    fs::create_directories(out());
    if (c.on_disk) std::ofstream(out() / "a.mp4") << "an earlier output";
    Json request = plan_request(inputs, Json::array({target("t", "mp4", "h264", {{"conflict", "skip"}})}));
    request["preserveStructure"] = c.preserve;
    request["sourceRoots"] = Json::array({src().string()});
    auto plan = ok_payload(p->call("plan_conversions", request));
    ASSERT_EQ(plan["rows"].size(), 2u) << plan.dump(1);
    std::vector<std::string> outputs, decisions;
    for (const auto& r : plan["rows"]) {
      outputs.push_back(fs::path(r["outputFiles"][0].get<std::string>()).lexically_relative(out()).string());
      decisions.push_back(r["decision"]);
    }
    if (c.preserve && !sub2_first) std::swap(outputs[0], outputs[1]);
    EXPECT_EQ(outputs, c.outputs);
    EXPECT_EQ(decisions, c.decisions);
    if (c.on_disk || c.preserve) continue;
    // The flat plan run: each output holds its own source (1 s and 2 s), the earlier one not replaced.
    Json run = {{"plan", {{"inputs", Json::array()}, {"outputDir", out().string()}, {"targets", request["targets"]}}},
                {"usePreparedPlan", true}, {"planId", plan["planId"]}, {"preparedPlanConflictResolution", "skip"}};
    ASSERT_TRUE(p->send("flat", "convert_videos", run));
    auto done = ok_payload(p->response("flat", 120s));
    ASSERT_EQ(done["completed"], 2) << done.dump(1);
    for (const auto& result : done["results"]) {
      const std::string source = result["input"];
      const double want = source.find("Sub3") != std::string::npos ? 2.0 : 1.0;
      EXPECT_NEAR(std::stod(probe(result["outputs"][0]["path"].get<std::string>())["format"]["duration"].get<std::string>()), want, 0.15) << result.dump();
    }
  }
}

// Without a choice in the request, alike clips run side by side, one for every core the engine may use
// (no more than there are clips), and the cores are shared among them.
TEST_F(VideoEngine, ClipsRunSideBySideOnTheCoresTheEngineMayUse) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
  const int cores = CPU_COUNT(&allowed);
  for (const char* name : {"a.mp4", "b.mp4", "c.mp4"}) make_clip(src() / name, 0.5);
  auto p = start();
  auto plan = ok_payload(p->call("plan_conversions", plan_request(scan(*p, {src().string()}), Json::array({target("t", "mp4", "h264")}))));
  ASSERT_EQ(plan["rows"].size(), 3u);
  auto done = ok_payload(p->call("convert_videos", {{"plan", {{"outputDir", out().string()}, {"targets", Json::array({target("t", "mp4", "h264")})}}},
                                                    {"rows", plan["rows"]}}));
  ASSERT_EQ(done["completed"], 3) << done.dump(1);
  // On two cores the third clip would run alone on one thread with a core idle: slower than the three
  // one after another, each with the encoder's own threading over both cores (0 threads asked for).
  const int encoders = cores >= 3 ? 3 : 1;
  EXPECT_EQ(done["encoders"], encoders);
  EXPECT_EQ(done["threadsPerEncoder"], cores >= 3 ? (cores + 2) / 3 : cores == 2 ? 0 : 1);
}

// A clean clip and a noisy one as long and as large (its source several times the bits, the encoder's
// work several times as much): side by side the clean one would end early and leave its cores idle
// while the noisy one runs on its share, so they run one after another, each with every core (the
// encoder's own threading, 0 threads asked for; on one core there is nothing to choose).
TEST_F(VideoEngine, AHeavyClipBesideALightOneRunsWithEveryCore) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
  const int cores = CPU_COUNT(&allowed);
  make_clip(src() / "a-light.mp4", 1, "-c:v libx264 -preset ultrafast -crf 18 -pix_fmt yuv420p -c:a aac");
  make_clip(src() / "b-heavy.mp4", 1, "-vf noise=alls=40:allf=t -c:v libx264 -preset ultrafast -crf 18 -pix_fmt yuv420p -c:a aac");
  auto p = start();
  Json t = target("t", "mp4", "h264");
  auto plan = ok_payload(p->call("plan_conversions", plan_request(scan(*p, {src().string()}), Json::array({t}))));
  ASSERT_EQ(plan["rows"].size(), 2u);
  auto done = ok_payload(p->call("convert_videos", {{"plan", {{"outputDir", out().string()}, {"targets", Json::array({t})}}}, {"rows", plan["rows"]}}));
  ASSERT_EQ(done["completed"], 2) << done.dump(1);
  EXPECT_EQ(done["encoders"], 1);
  EXPECT_EQ(done["threadsPerEncoder"], cores > 1 ? 0 : 1);
}

// A file with two Opus tracks, each with its language and title: Compress keeping the format keeps
// both tracks' codec, language and title; a stream taken out keeps its own; a clip without a name
// given is named after its source.
TEST_F(VideoEngine, CompressStreamsAndClipsKeepWhatTheSourceSays) {
  const fs::path film = src() / "film.mkv";
  std::string cmd = "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=160x120:rate=25:duration=2 -f lavfi -i sine=frequency=440:duration=2 "
                    "-f lavfi -i sine=frequency=660:duration=2 -map 0 -map 1 -map 2 -c:v libx264 -preset ultrafast -qp 0 -c:a libopus -b:a 96k "
                    "-metadata:s:a:0 language=eng -metadata:s:a:0 title=English -metadata:s:a:1 language=ger -metadata:s:a:1 title=Deutsch " +
                    quoted(film.string());
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  auto audio_tracks = [](const Json& probed) {
    std::vector<std::string> found;
    for (const auto& s : probed.value("streams", Json::array()))
      if (s.value("codec_type", "") == "audio") {
        Json tags = s.value("tags", Json::object());
        found.push_back(s.value("codec_name", "") + " " + tags.value("language", "und") + " " + tags.value("title", ""));
      }
    return found;
  };
  const std::vector<std::string> both = {"opus eng English", "opus ger Deutsch"};
  ASSERT_EQ(audio_tracks(probe(film)), both);
  auto p = start();

  auto compress = plan_request(scan(*p, {film.string()}), Json::array({target("target-1", "mp4", "h264")}));
  compress["sameAsInput"] = true;
  auto plan = ok_payload(p->call("plan_conversions", compress));
  ASSERT_EQ(plan["rows"].size(), 1u);
  Json run = {{"plan", {{"inputs", Json::array()}, {"outputDir", out().string()}, {"targets", Json::array({target("target-1", "mp4", "h264")})}}},
              {"usePreparedPlan", true}, {"planId", plan["planId"]}, {"preparedPlanConflictResolution", "rename"}};
  ASSERT_TRUE(p->send("c", "convert_videos", run));
  auto done = ok_payload(p->response("c", 120s));
  ASSERT_EQ(done["completed"], 1) << done.dump(1);
  Json small = probe(done["results"][0]["outputs"][0]["path"].get<std::string>());
  EXPECT_EQ(video_stream(small)["codec_name"], "h264");
  EXPECT_EQ(audio_tracks(small), both);

  auto streams = ok_payload(p->call("extract_streams", {{"inputPath", film.string()}, {"outputDir", out().string()},
                                                        {"streams", {{{"index", 1}}, {{"index", 2}}}}, {"conflict", "rename"}}));
  ASSERT_EQ(streams["outputs"].size(), 2u);
  for (std::size_t i = 0; i < 2; ++i)
    EXPECT_EQ(audio_tracks(probe(streams["outputs"][i]["path"].get<std::string>())), std::vector<std::string>{both[i]}) << streams.dump(1);

  auto clip = ok_payload(p->call("make_clip_export", {{"plan", {{"inputPath", film.string()}, {"outputDir", out().string()},
      {"options", {{"format", "gif"}, {"startSeconds", 0}, {"endSeconds", 1}, {"width", 80}, {"fps", 10}}}, {"conflict", "rename"}}}}));
  EXPECT_EQ(clip["output"]["path"], (out() / "film.gif").string());
}

// Interlaced sources come out deinterlaced (every output is progressive), told in the review and in
// the row's result: a 576i MPEG-2 TS whose stream gives its field order, and a lossless AVI of woven
// fields whose stream gives none (found by its frames). A progressive AVI that says nothing is left
// as it is. Each output is checked by ffmpeg's own idet and by PSNR against a reference deinterlacing
// and against the woven frames.
TEST_F(VideoEngine, InterlacedSourcesAreDeinterlacedAndTheReviewSaysSo) {
  auto make = [](const std::string& args) {
    std::string cmd = "ffmpeg -nostdin -v error -y " + args;
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  };
  // Camera pictures are never sharp to the pixel line: the blurred pattern is one idet reads as it would a camera's.
  // The three sources, written by one ffmpeg.
  make("-f lavfi -t 1 -i testsrc2=size=720x576:rate=50 -f lavfi -t 1 -i testsrc2=size=720x576:rate=50,gblur=sigma=1 "
       "-f lavfi -t 1 -i testsrc2=size=720x576:rate=25,gblur=sigma=1 "
       "-map 0 -vf interlace -flags +ilme+ildct -c:v mpeg2video -q:v 2 " + quoted((src() / "tv.m2ts").string()) +
       " -map 1 -vf interlace -c:v ffv1 " + quoted((src() / "woven.avi").string()) + " -map 2 -c:v ffv1 " + quoted((src() / "plain.avi").string()));
  auto p = start();
  auto inputs = scan(*p, {src().string()});
  ASSERT_EQ(inputs.size(), 3u);
  Json targets = Json::array({target("t", "mp4", "h264", {{"videoCodec", {{"qualityValue", 100}}}})});
  auto plan = ok_payload(p->call("plan_conversions", plan_request(inputs, targets)));
  std::set<std::string> told;
  for (const auto& f : plan["preflightFindings"])
    if (f["code"] == "interlaced-source") told.insert(fs::path(f["path"].get<std::string>()).filename().string());
  EXPECT_EQ(told, (std::set<std::string>{"tv.m2ts", "woven.avi"})) << plan["preflightFindings"].dump(1);

  Json run = {{"plan", {{"inputs", Json::array()}, {"outputDir", out().string()}, {"targets", targets}}},
              {"usePreparedPlan", true}, {"planId", plan["planId"]}, {"preparedPlanConflictResolution", "rename"}};
  ASSERT_TRUE(p->send("c", "convert_videos", run));
  auto done = ok_payload(p->response("c", 180s));
  ASSERT_EQ(done["completed"], 3) << done.dump(1);
  // ffmpeg's multi-frame idet verdicts of a file: {interlaced, progressive}.
  auto idet = [](const fs::path& file) {
    std::string text = shell("ffmpeg -nostdin -hide_banner -i " + quoted(file.string()) + " -map 0:v:0 -vf idet -f null - 2>&1 | grep 'Multi frame'");
    int tff = 0, bff = 0, prog = 0, und = 0;
    EXPECT_EQ(std::sscanf(text.substr(text.find("TFF:")).c_str(), "TFF: %d BFF: %d Progressive: %d Undetermined: %d", &tff, &bff, &prog, &und), 4) << text;
    return std::pair<int, int>{tff + bff, prog};
  };
  auto psnr = [&](const fs::path& file, const std::string& reference) {
    std::string text = shell("ffmpeg -nostdin -hide_banner -i " + quoted(file.string()) + " -i " + quoted(reference) +
                             " -lavfi '[0:v][1:v]psnr' -f null - 2>&1 | grep -o 'average:[0-9.inf]*'");
    return std::strtod(text.c_str() + 8, nullptr);
  };
  for (const auto& item : done["results"]) {
    fs::path input = item["input"].get<std::string>(), output = item["outputs"][0]["path"].get<std::string>();
    const bool interlaced = input.filename() != "plain.avi";
    EXPECT_EQ(item.value("detail", "").find("deinterlaced") != std::string::npos, interlaced) << item.dump();
    auto [woven_frames, progressive_frames] = idet(output);
    EXPECT_GT(progressive_frames, 4 * woven_frames) << output;
    if (!interlaced) continue;
    fs::path deinterlaced = out() / (input.stem().string() + "-reference.mkv"), woven = out() / (input.stem().string() + "-woven.mkv");
    make("-i " + quoted(input.string()) + " -vf bwdif=mode=send_frame:deint=all -c:v ffv1 " + quoted(deinterlaced.string()) + " -c:v ffv1 " +
         quoted(woven.string()));
    EXPECT_GT(psnr(output, deinterlaced.string()), psnr(output, woven.string()) + 3) << output;
  }
}

// HDR (10-bit PQ) into 8-bit H.264 is SDR: its colours are tone-mapped to BT.709 and tagged so (the PQ
// tags kept on 8-bit samples would tell players to show them as HDR), and the review says so for that
// output only; H.265 keeps it HDR in 10 bits, and an ordinary clip's H.264 output is as before.
TEST_F(VideoEngine, HdrIntoEightBitIsToneMappedAndTheReviewSaysSo) {
  auto make = [](const std::string& args) {
    std::string cmd = "ffmpeg -nostdin -v error -y " + args;
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  };
  make("-f lavfi -i testsrc2=size=320x180:rate=25:duration=1 -pix_fmt yuv420p10le -c:v libx265 -x265-params log-level=error "
       "-color_primaries bt2020 -color_trc smpte2084 -colorspace bt2020nc " + quoted((src() / "hdr.mkv").string()));
  make("-f lavfi -i testsrc2=size=320x180:rate=25:duration=1 -c:v libx264 " + quoted((src() / "plain.mkv").string()));
  auto p = start();
  auto inputs = scan(*p, {src().string()});
  ASSERT_EQ(inputs.size(), 2u);
  Json targets = Json::array({target("avc", "mp4", "h264"), target("hevc", "mkv", "hevc")});
  auto plan = ok_payload(p->call("plan_conversions", plan_request(inputs, targets)));
  std::map<std::string, std::string> output_of;  // row id → output file name
  for (const auto& r : plan["rows"]) output_of[r["id"]] = fs::path(r["outputFiles"][0].get<std::string>()).filename().string();
  std::map<std::string, std::string> told;
  for (const auto& f : plan["preflightFindings"])
    if (f["code"] == "hdr-signalling-changed") told[output_of[f.value("rowId", "")]] = f["message"];
  EXPECT_EQ(told, (std::map<std::string, std::string>{
                      {"hdr.mp4", "hdr.mkv is HDR video: its H.264 output is 8-bit SDR, so its colours are tone-mapped to BT.709 and tagged as such."}}))
      << plan["preflightFindings"].dump(1);

  Json run = {{"plan", {{"inputs", Json::array()}, {"outputDir", out().string()}, {"targets", targets}}},
              {"usePreparedPlan", true}, {"planId", plan["planId"]}, {"preparedPlanConflictResolution", "rename"}};
  ASSERT_TRUE(p->send("c", "convert_videos", run));
  auto done = ok_payload(p->response("c", 180s));
  ASSERT_EQ(done["completed"], 4) << done.dump(1);
  auto colour = [](const fs::path& file) {
    Json v = video_stream(probe(file));
    return v.value("pix_fmt", "") + " " + v.value("color_primaries", "-") + " " + v.value("color_transfer", "-");
  };
  EXPECT_EQ(colour(out() / "hdr.mp4"), "yuv420p bt709 bt709");
  EXPECT_EQ(colour(out() / "hdr.mkv"), "yuv420p10le bt2020 smpte2084");
  EXPECT_EQ(colour(out() / "plain.mp4"), "yuv420p - -");
  // Tone-mapped, not merely re-tagged: the PQ samples of testsrc2's white bars are far darker than SDR white.
  std::string luma = shell("ffmpeg -nostdin -v error -i " + quoted((out() / "hdr.mp4").string()) +
                           " -frames:v 1 -vf signalstats,metadata=mode=print:key=lavfi.signalstats.YMAX:file=- -f null - | grep -o 'YMAX=[0-9]*'");
  std::string pq = shell("ffmpeg -nostdin -v error -i " + quoted((src() / "hdr.mkv").string()) +
                         " -frames:v 1 -vf format=yuv420p,signalstats,metadata=mode=print:key=lavfi.signalstats.YMAX:file=- -f null - | grep -o 'YMAX=[0-9]*'");
  ASSERT_EQ(luma.rfind("YMAX=", 0), 0u) << luma;
  ASSERT_EQ(pq.rfind("YMAX=", 0), 0u) << pq;
  EXPECT_NE(std::atoi(luma.c_str() + 5), std::atoi(pq.c_str() + 5)) << luma << " " << pq;
}

// A record the page made may name any file: the field order is looked for only in a file checked to be
// a recording, through the descriptor that was checked. A join list named "clip.mp4" that names an
// interlaced file beside it is not read (ffmpeg followed it, and the review called the list interlaced).
TEST_F(VideoEngine, TheFieldOrderIsLookedForOnlyInAFileCheckedToBeARecording) {
  const std::string cmd = "ffmpeg -nostdin -v error -y -f lavfi -t 1 -i testsrc2=size=720x576:rate=50,gblur=sigma=1 -vf interlace -c:v ffv1 " +
                          quoted((src() / "woven.avi").string());
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::ofstream(src() / "clip.mp4") << "ffconcat version 1.0\nfile woven.avi\n";
  auto p = start();
  Json inputs = scan(*p, {(src() / "woven.avi").string()});
  ASSERT_EQ(inputs.size(), 1u);
  inputs[0]["fieldOrder"] = "";
  Json made = inputs[0];
  made["path"] = (src() / "clip.mp4").string();
  made["id"] = "made-by-the-page";
  inputs.push_back(made);
  auto plan = ok_payload(p->call("plan_conversions", plan_request(inputs, Json::array({target("t", "mp4", "h264")}))));
  std::set<std::string> told;
  for (const auto& f : plan["preflightFindings"])
    if (f["code"] == "interlaced-source") told.insert(fs::path(f["path"].get<std::string>()).filename().string());
  EXPECT_EQ(told, std::set<std::string>{"woven.avi"}) << plan["preflightFindings"].dump(1);
}

// "Keep all" keeps a phone video's place, make and model (QuickTime keys, read back by exiftool); a
// screen recording's frames keep their own times (ffprobe counts the same frames, not an even rate
// filled with repeats); styled ASS subtitles with a font into MP4 are warned of in the review.
TEST_F(VideoEngine, KeepAllKeepsAPhonesPlaceFramesKeepTheirTimesAndLostSubtitleStylesAreTold) {
  if (std::system("exiftool -ver >/dev/null 2>&1") != 0) GTEST_SKIP() << "needs exiftool";
  auto make = [](const std::string& args) {
    std::string cmd = "ffmpeg -nostdin -v error -y " + args;
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  };
  make("-f lavfi -i testsrc=size=160x120:rate=30:duration=2 -c:v libx264 -pix_fmt yuv420p -metadata com.apple.quicktime.location.ISO6709=+48.8583+002.2945/ "
       "-metadata com.apple.quicktime.make=Pixelcam -metadata com.apple.quicktime.model=PixelX -movflags use_metadata_tags " + quoted((src() / "phone.mov").string()));
  // 30 frames in the first second, then one every quarter second: 60 frames over about eight seconds.
  make("-f lavfi -i testsrc=size=160x120:rate=30:duration=2 -vf \"setpts='if(lt(N,30),N/30,1+(N-30)/4)/TB'\" -fps_mode passthrough -c:v libx264 -pix_fmt yuv420p " +
       quoted((src() / "screen.mkv").string()));
  std::ofstream(dir_.path() / "s.ass") << "[Script Info]\nScriptType: v4.00+\n\n[V4+ Styles]\nFormat: Name, Fontname, Fontsize, PrimaryColour, Bold\n"
                                           "Style: Default,DejaVu Sans,28,&H0000FFFF,1\n\n[Events]\nFormat: Layer, Start, End, Style, Text\n"
                                           "Dialogue: 0,0:00:00.00,0:00:01.00,Default,{\\an8}Hello\n";
  make("-f lavfi -i testsrc=size=160x120:rate=25:duration=1 -i " + quoted((dir_.path() / "s.ass").string()) +
       " -attach /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf -metadata:s:t mimetype=application/x-truetype-font -c:v libx264 -c:s ass " +
       quoted((src() / "anime.mkv").string()));
  auto frames = [](const fs::path& file) {
    return std::atoi(shell("ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0 " + quoted(file.string())).c_str());
  };
  ASSERT_EQ(frames(src() / "screen.mkv"), 60);
  auto p = start();
  auto inputs = scan(*p, {src().string()});
  ASSERT_EQ(inputs.size(), 3u);
  Json targets = Json::array({target("t", "mp4", "h264")});
  auto plan = ok_payload(p->call("plan_conversions", plan_request(inputs, targets)));
  std::set<std::string> styled;
  for (const auto& f : plan["preflightFindings"])
    if (f["code"] == "subtitle-styling-lost") styled.insert(fs::path(f["path"].get<std::string>()).filename().string());
  EXPECT_EQ(styled, std::set<std::string>{"anime.mkv"}) << plan["preflightFindings"].dump(1);
  Json run = {{"plan", {{"inputs", Json::array()}, {"outputDir", out().string()}, {"targets", targets}}},
              {"usePreparedPlan", true}, {"planId", plan["planId"]}, {"preparedPlanConflictResolution", "rename"}};
  ASSERT_TRUE(p->send("c", "convert_videos", run));
  auto done = ok_payload(p->response("c", 180s));
  ASSERT_EQ(done["completed"], 3) << done.dump(1);
  std::string tags = shell("exiftool -s -s -s -Keys:Make -Keys:Model -Keys:GPSCoordinates " + quoted((out() / "phone.mp4").string()));
  EXPECT_NE(tags.find("Pixelcam"), std::string::npos) << tags;
  EXPECT_NE(tags.find("PixelX"), std::string::npos) << tags;
  EXPECT_NE(tags.find("48 deg 51"), std::string::npos) << tags;
  EXPECT_EQ(frames(out() / "screen.mp4"), 60);
  EXPECT_NEAR(seconds(probe(out() / "screen.mp4")), seconds(probe(src() / "screen.mkv")), 0.3);
}

// ".ts" and ".mts" name MPEG transport streams and TypeScript sources alike: recordings (188-byte
// packets, and a camera's 192-byte ones) are scanned from a folder and taken when named; program
// sources are left out of the folder's scan and, named, refused with a sentence that says what they are.
TEST_F(VideoEngine, TransportStreamRecordingsAreScannedAndTypeScriptFilesAreNot) {
  make_clip(src() / "recording.ts", 1.0, "-c:v mpeg2video -c:a mp2");
  make_clip(src() / "camera.mts", 1.0, "-c:v libx264 -pix_fmt yuv420p -c:a ac3 -f mpegts -mpegts_m2ts_mode 1");
  const std::string program = "import { x } from './y';\nexport const z: number = 1;\n" + std::string(1200, ' ');
  std::ofstream(src() / "app.ts") << program;
  std::ofstream(src() / "module.mts") << program;
  auto p = start();
  auto folder = ok_payload(p->call("scan_videos", {{"paths", {src().string()}}, {"recursive", true}}));
  std::set<std::string> found;
  for (const auto& f : folder["files"]) {
    found.insert(fs::path(f["path"].get<std::string>()).filename().string());
    EXPECT_EQ(f["container"], "ts") << f.dump();
  }
  EXPECT_EQ(found, (std::set<std::string>{"recording.ts", "camera.mts"})) << folder.dump(1);
  EXPECT_TRUE(folder["skipped"].empty()) << folder.dump(1);
  auto named = ok_payload(p->call("scan_videos", {{"paths", {(src() / "recording.ts").string(), (src() / "app.ts").string()}}}));
  ASSERT_EQ(named["files"].size(), 1u);
  ASSERT_EQ(named["skipped"].size(), 1u);
  EXPECT_EQ(named["skipped"][0]["path"], (src() / "app.ts").string());
  EXPECT_NE(named["skipped"][0]["reason"].get<std::string>().find("not an MPEG transport stream"), std::string::npos);
}

// A plan over a large scan: the records stay in the engine and the plan names them by id. A plan
// request carrying 50,000 probed videos back was 16.8 MB, over the line limit: the engine dropped it
// and answered under no request id, so the page waited for ever. Such a line is now answered under
// its request id.
TEST_F(VideoEngine, APlanNamesScannedVideosByIdAndAnOverlongRequestIsAnsweredUnderItsId) {
  make_clip(src() / "a.mp4", 1.0);
  make_clip(src() / "b.mkv", 1.0);
  // A name that is not UTF-8: its record keeps the name's bytes, so a plan by id names the same file.
  fs::copy_file(src() / "a.mp4", test_support::latin1_path(src(), "mp4"));
  auto p = start();
  Json inputs = scan(*p, {src().string()});
  ASSERT_EQ(inputs.size(), 3u);
  Json ids = Json::array(), paths = Json::array();
  for (const auto& i : inputs) {
    ASSERT_TRUE(i.contains("recordId")) << i.dump();
    ids.push_back(i["recordId"]);
    paths.push_back(i["path"]);
  }
  Json targets = Json::array({target("target-1", "mp4", "h264")});
  auto by_id = ok_payload(p->call("plan_conversions", plan_request(ids, targets)));
  auto by_record = ok_payload(p->call("plan_conversions", plan_request(inputs, targets)));
  ASSERT_EQ(by_id["rows"].size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(by_id["rows"][i]["input"], by_record["rows"][i]["input"]);
    EXPECT_EQ(by_id["rows"][i]["outputFiles"], by_record["rows"][i]["outputFiles"]);
  }
  EXPECT_TRUE(std::any_of(by_id["rows"].begin(), by_id["rows"].end(), [&](const Json& r) { return r["input"]["path"] == test_support::latin1_token(src(), "mp4"); }))
      << by_id["rows"].dump();
  std::string unknown = p->call("plan_conversions", plan_request({"video-scan-1-999/0"}, targets)).value("error", "");
  EXPECT_NE(unknown.find("video-scan-1-999/0 is no longer held. Scan the sources again."), std::string::npos) << unknown;

  // The attack itself: 17 MB of inputs in one request. The line is written as text, the one input
  // repeated in place of a marker: tens of thousands of copies of a JSON value cost seconds to build.
  Json one = inputs[0];
  one["path"] = std::string(300, 'p');
  const std::string marker = "\"inputs-go-here\"", item = one.dump();  // the marker as it is written
  // In the page's order: the request id near the start of the line.
  nlohmann::ordered_json line = {{"type", "command"}, {"requestId", "huge-plan"}, {"command", "plan_conversions"}, {"payload", plan_request(Json::array({"inputs-go-here"}), targets)}};
  std::string text = line.dump(), repeated;
  repeated.reserve(60000 * (item.size() + 1));
  for (int i = 0; i < 60000; ++i) repeated += (i ? "," : "") + item;
  text.replace(text.find(marker), marker.size(), repeated);
  ASSERT_GT(text.size(), 16u << 20);
  auto sent = std::chrono::steady_clock::now();
  ASSERT_TRUE(p->send_raw(text + "\n"));
  Json answer = p->response("huge-plan", 20s);
  ASSERT_TRUE(answer.is_object()) << "an over-long request is answered under its id";
  EXPECT_EQ(answer["command"], "plan_conversions");
  EXPECT_NE(answer.value("error", "").find("longer than 16777216 bytes"), std::string::npos) << answer.dump();
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 20s);
  EXPECT_EQ(ok_payload(p->call("plan_conversions", plan_request(ids, targets)))["rows"].size(), 3u) << "the engine goes on";
}

TEST_F(VideoEngine, ARunByPlanIdTakesTheReviewsDecisionsAndNamesRowByRow) {
  for (const char* name : {"a.mp4", "b.mp4", "c.mp4"}) make_clip(src() / name, 0.5);
  std::ofstream(out() / "a.mp4") << "an earlier output";
  auto p = start();
  Json request = plan_request(scan(*p, {src().string()}), Json::array({target("target-1", "mp4", "h264", {{"conflict", "ask"}})}));
  request["omitRows"] = true;
  auto plan = ok_payload(p->call("plan_conversions", request));
  ASSERT_EQ(plan["rowCount"], 3);
  auto rows = ok_payload(p->call("get_prepared_plan", {{"planId", plan["planId"]}, {"offset", 0}, {"limit", 3}}))["rows"];
  ASSERT_EQ(rows[0]["conflictKind"], "existing-output");
  auto run = [&](const Json& overrides) {
    return Json{{"plan", {{"inputs", Json::array()}, {"outputDir", out().string()}, {"targets", request["targets"]}}},
                {"usePreparedPlan", true}, {"planId", plan["planId"]}, {"rowOverrides", overrides}};
  };

  // Wrong overrides are refused before anything is written.
  for (const auto& [overrides, word] : std::vector<std::pair<Json, std::string>>{
           {Json::array({{{"id", "nope"}, {"decision", "skip"}}}), "no row nope"},
           {Json::array({{{"id", rows[1]["id"]}, {"outputFile", "b.mp4"}}}), "outputFile"},
           {Json::array({{{"id", rows[1]["id"]}, {"decision", "explode"}}}), "decision"},
           {Json::array({{{"id", rows[1]["id"]}}, {{"id", rows[1]["id"]}}}), "one decision per row"},
           {Json::object(), "rowOverrides"}}) {
    EXPECT_NE(p->call("convert_videos", run(overrides)).value("error", "").find(word), std::string::npos) << overrides.dump();
  }
  EXPECT_EQ(fs::file_size(out() / "a.mp4"), 17u);

  Json overrides = Json::array({{{"id", rows[0]["id"]}, {"decision", "overwrite"}},
                                {{"id", rows[1]["id"]}, {"decision", "rename"}, {"outputFile", (out() / "mine" / "b.mp4").string()}},
                                {{"id", rows[2]["id"]}, {"decision", "skip"}}});
  // A dry run names the outputs and writes nothing, not even a new folder.
  Json dry = run(overrides);
  dry["plan"]["dryRun"] = true;
  auto planned = ok_payload(p->call("convert_videos", dry));
  EXPECT_EQ(planned["completed"], 2) << planned.dump(1);
  EXPECT_EQ(planned["results"][1]["outputs"][0]["path"], (out() / "mine" / "b.mp4").string());
  EXPECT_FALSE(fs::exists(out() / "mine"));
  EXPECT_EQ(fs::file_size(out() / "a.mp4"), 17u);

  ASSERT_TRUE(p->send("r", "convert_videos", run(overrides)));
  auto done = ok_payload(p->response("r", 120s));
  EXPECT_EQ(done["completed"], 2) << done.dump(1);
  EXPECT_EQ(done["skipped"], 1);
  EXPECT_EQ(video_stream(probe(out() / "a.mp4"))["codec_name"], "h264");  // the earlier output was replaced, as chosen
  EXPECT_EQ(video_stream(probe(out() / "mine" / "b.mp4"))["codec_name"], "h264");
  EXPECT_FALSE(fs::exists(out() / "b.mp4"));
  EXPECT_FALSE(fs::exists(out() / "c.mp4"));
}

TEST_F(VideoEngine, BadInputsFailTheirRowWithAClearDetailAndTheEngineLives) {
  make_clip(src() / "good.mp4", 1.0);
  make_clip(src() / "long.mp4", 2.0);
  // truncated: the first 3 KB of a clip
  fs::copy_file(src() / "long.mp4", src() / "cut.mp4");
  fs::resize_file(src() / "cut.mp4", 3000);
  ASSERT_EQ(std::system(("ffmpeg -nostdin -v error -y -f lavfi -i sine=duration=1 " + quoted((src() / "tone.mkv").string())).c_str()), 0);
  std::ofstream(src() / "empty.mov").close();
  ASSERT_EQ(std::system(("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=17000x16:rate=25 -frames:v 1 -f mjpeg " + quoted((src() / "huge.avi").string())).c_str()), 0);
  auto p = start();
  Json inputs = Json::array();
  for (const char* name : {"good.mp4", "cut.mp4", "tone.mkv", "empty.mov", "huge.avi"})
    inputs.push_back({{"path", (src() / name).string()}, {"container", "mp4"}, {"videoStreams", Json::array()}});
  auto plan = ok_payload(p->call("plan_conversions", plan_request(inputs, Json::array({target("t", "mkv", "h264")}))));
  ASSERT_EQ(plan["rows"].size(), 5u);
  Json run = {{"plan", {{"outputDir", out().string()}, {"targets", Json::array({target("t", "mkv", "h264")})}}}, {"rows", plan["rows"]}};
  auto result = ok_payload(p->call("convert_videos", run));
  ASSERT_EQ(result["results"].size(), 5u);
  EXPECT_EQ(result["results"][0]["status"], "completed");
  EXPECT_EQ(result["failed"], 4);
  EXPECT_NE(result["results"][2]["detail"].get<std::string>().find("no video stream"), std::string::npos) << result.dump(1);
  EXPECT_NE(result["results"][3]["detail"].get<std::string>().find("empty"), std::string::npos);
  EXPECT_FALSE(result["results"][1]["detail"].get<std::string>().empty());
  EXPECT_NE(result["results"][4]["detail"].get<std::string>().find("17000 x 16"), std::string::npos) << result["results"][4];
  EXPECT_EQ(finished_files(out()).size(), 1u);
  // A retry sends every row of the inputs again: the finished one keeps its output, not a second copy.
  auto retry = ok_payload(p->call("convert_videos", run));
  EXPECT_EQ(retry["results"][0]["detail"], "Converted by an earlier run; kept as it is.");
  EXPECT_EQ(retry["results"][0]["outputs"][0]["path"], result["results"][0]["outputs"][0]["path"]);
  EXPECT_EQ(retry["failed"], 4);
  EXPECT_EQ(finished_files(out()).size(), 1u);
  // a row naming a target the request lacks, and a malformed request
  Json orphan = run;
  orphan["plan"]["targets"] = Json::array();
  EXPECT_NE(ok_payload(p->call("convert_videos", orphan))["results"][0]["detail"].get<std::string>().find("not in the request"), std::string::npos);
  EXPECT_NE(p->call("convert_videos", {{"plan", Json::object()}}).value("error", "").find("rows"), std::string::npos);
  EXPECT_NE(p->call("plan_conversions", plan_request(inputs, Json::array({target("t", "mpg", "h264")}))).value("error", "").find("outputContainer"), std::string::npos);
  EXPECT_EQ(ok_payload(p->call("get_capabilities")).contains("containers"), true);
}

TEST_F(VideoEngine, CancelAndAKillLeaveNoPartialFileUnderAFinalName) {
  Json inputs = Json::array();
  for (int i = 0; i < 3; ++i) {
    fs::path f = src() / ("big" + std::to_string(i) + ".mkv");
    make_clip(f, 12.0, "-c:v ffv1", "640x480");
    inputs.push_back({{"path", f.string()}, {"container", "mkv"}});
  }
  Json slow = target("t", "webm", "vp9", {{"videoCodec", {{"preset", "veryslow"}}}});
  auto p = start();
  auto plan = ok_payload(p->call("plan_conversions", plan_request(inputs, Json::array({slow}))));
  Json run = {{"plan", {{"outputDir", out().string()}, {"targets", Json::array({slow})}, {"maxConcurrentEncoders", 1}, {"ffmpegThreadsPerEncoder", 1}}}, {"rows", plan["rows"]}};
  ASSERT_TRUE(p->send("run", "convert_videos", run));
  auto busy = p->wait_for([](const Json& j) { return j.value("event", "") == "worker-stats" && j["payload"]["slots"][0]["pid"].is_number(); });
  ASSERT_TRUE(busy.is_object());
  EXPECT_NE(p->call("convert_videos", run).value("error", "").find("already running"), std::string::npos);
  ASSERT_EQ(ok_payload(p->call("pause_conversion"))["paused"], true);
  ASSERT_EQ(ok_payload(p->call("resume_conversion"))["resumed"], true);
  EXPECT_EQ(ok_payload(p->call("cancel_conversion", {{"reason", "user-cancel"}}))["cancelled"], true);
  auto cancelled = ok_payload(p->response("run", 30s));
  EXPECT_EQ(cancelled["cancelled"], true);
  EXPECT_EQ(cancelled["skipped"], 3);
  EXPECT_TRUE(finished_files(out()).empty());
  EXPECT_TRUE(fs::is_empty(out()));  // the temporary file went too

  // A preview cancelled while its sample encodes answers at once, and the engine takes the next command.
  Json sample = {{"plan", {{"input", inputs[0]}, {"outputDir", ""}, {"atSeconds", 1}, {"previewSeconds", 8}, {"mode", "clip"},
                           {"conflict", "overwrite"}, {"variants", Json::array({slow})}}}};
  ASSERT_TRUE(p->send("preview", "preview_encode", sample));
  std::this_thread::sleep_for(500ms);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(ok_payload(p->call("cancel_preview"))["cancelled"], true);
  EXPECT_EQ(p->response("preview", 30s).value("error", ""), "Preview cancelled.");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_TRUE(fs::is_empty(out()));

  ASSERT_TRUE(p->send("run2", "convert_videos", run));
  ASSERT_TRUE(p->wait_for([](const Json& j) {
    return j.value("event", "") == "convert-progress" && j["payload"].value("outputSeconds", 0.0) > 0 && j["payload"]["total"] == 3;
  }, 60s).is_object());
  ::kill(p->child().pid(), SIGKILL);
  p->close_and_wait(5s);
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(finished_files(out()).empty());
  EXPECT_FALSE(test_support::pending_names(out()).empty()) << "the kill did not land while a file was being written";
  // The next engine that writes in that folder removes what the killed one left.
  make_clip(src() / "short.mp4", 0.5);
  p = start();
  Json short_input = Json::array({{{"path", (src() / "short.mp4").string()}, {"container", "mp4"}}});
  auto again = ok_payload(p->call("plan_conversions", plan_request(short_input, Json::array({target("t", "mkv", "h264")}))));
  auto done = ok_payload(p->call("convert_videos", {{"plan", {{"outputDir", out().string()}, {"targets", Json::array({target("t", "mkv", "h264")})}}}, {"rows", again["rows"]}}));
  EXPECT_EQ(done["completed"], 1) << done.dump(1);
  EXPECT_TRUE(test_support::pending_names(out()).empty());
}

TEST_F(VideoEngine, OutputsAreWrittenIntoFilesOfTheirOwnWhateverLinksStandWhereTheEngineWritesAndOddNamesConvert) {
  fs::path victim = dir_.path() / "victim.txt";
  std::ofstream(victim) << "precious";
  make_clip(src() / "a.mp4", 1.0);
  fs::copy_file(src() / "a.mp4", test_support::latin1_path(src(), "mp4"));
  // The shared working folder in the temporary folder (two-pass logs, stills) planted as a link too.
  fs::path tmp = dir_.path() / "tmp", elsewhere = dir_.path() / "elsewhere";
  fs::create_directories(tmp);
  fs::create_directories(elsewhere);
  fs::create_symlink(elsewhere, tmp / ("vorn-video-" + std::to_string(::getuid())));
  auto p = std::make_unique<test_support::SidecarProcess>(
      "vorn-video-sidecar", std::vector<std::string>{"--gui"},
      std::vector<std::pair<std::string, std::string>>{{"XDG_DATA_HOME", (dir_.path() / "data").string()}, {"VORN_APP_DATA_NAMESPACE", "Vorn-Test"},
                                                       {"TMPDIR", tmp.string()}});
  fs::path linked = out() / "a.mkv", long_name = out() / (std::string(246, 'n') + ".mkv");  // 250 bytes
  test_support::plant_links(linked, p->child().pid(), victim);
  Json input = {{"path", (src() / "a.mp4").string()}, {"container", "mp4"}};
  Json two_pass = target("t", "mkv", "h264", {{"videoCodec", {{"rateControl", "vbr"}, {"twoPass", true}}}});
  auto plan = ok_payload(p->call("plan_conversions", plan_request(Json::array({input}), Json::array({two_pass}))));
  ASSERT_EQ(plan["rows"].size(), 1u);
  Json rows = Json::array();
  for (const auto& o : {linked.string(), long_name.string(), test_support::latin1_token(out(), "mkv")}) {
    Json row = plan["rows"][0];
    row["id"] = "r" + std::to_string(rows.size());
    row["outputFiles"] = Json::array({o});
    rows.push_back(row);
  }
  // A name that is not UTF-8 crosses as its token, both ways.
  rows[2]["input"]["path"] = test_support::latin1_token(src(), "mp4");
  auto result = ok_payload(p->call("convert_videos", {{"plan", {{"outputDir", out().string()}, {"targets", Json::array({two_pass})}}}, {"rows", rows}}));
  EXPECT_EQ(result["completed"], 3) << result.dump(1);
  EXPECT_EQ(result["results"][2]["outputs"][0]["path"], test_support::latin1_token(out(), "mkv"));
  EXPECT_EQ(result["results"][2]["input"], test_support::latin1_token(src(), "mp4"));
  auto still = ok_payload(p->call("read_thumbnail", {{"path", (src() / "a.mp4").string()}, {"atSeconds", 0.5}}));
  EXPECT_FALSE(still.empty());
  EXPECT_TRUE(test_support::bytes_of(victim) == "precious") << "the link's target was written";
  EXPECT_TRUE(fs::is_empty(elsewhere));
  for (const auto& o : {linked, long_name, test_support::latin1_path(out(), "mkv")}) {
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(o))) << o;
    EXPECT_NEAR(seconds(probe(o)), 1.0, 0.1) << o;
  }
}

TEST_F(VideoEngine, ToolsMakeThumbnailsClipsStreamsStillsAndPrivatePreviews) {
  make_clip(src() / "a.mkv", 3.0, "-c:v libx264 -c:a flac");
  auto p = start();
  // Each call encodes; a loaded machine running a sanitizer build can take a while over it.
  auto call = [&](const std::string& command, const Json& payload) { return p->call(command, payload, 120s); };
  auto plan = [&](const Json& options) {
    return Json{{"plan", {{"inputPath", (src() / "a.mkv").string()}, {"outputDir", out().string()}, {"outputBaseName", "thumb"},
                          {"options", options}, {"conflict", "rename"}}}};
  };
  struct Case {
    Json options;
    std::size_t count;
    int width;
  };
  std::vector<Case> cases = {
      {{{"mode", "single"}, {"at", {{"kind", "seconds"}, {"value", 1}}}, {"width", 80}, {"format", "jpeg"}, {"qualityValue", 85}}, 1, 80},
      {{{"mode", "sprite-sheet"}, {"columns", 3}, {"rows", 2}, {"sampleStrategy", "evenly"}, {"width", 40}, {"format", "jpeg"}}, 1, 120},
      {{{"mode", "storyboard"}, {"intervalSeconds", 1.4}, {"width", 64}, {"format", "png"}}, 3, 64},
      {{{"mode", "storyboard"}, {"count", 9}, {"width", 64}, {"format", "jpeg"}}, 9, 64},  // as many as asked, not one per 5 s
      {{{"mode", "best-frame"}, {"count", 2}, {"width", 64}, {"format", "jpeg"}}, 2, 64},
      {{{"mode", "per-chapter"}, {"withinChapterFraction", 0.5}, {"width", 64}, {"format", "jpeg"}}, 0, 0},
  };
  for (const auto& c : cases) {
    auto answer = ok_payload(call("extract_thumbnails", plan(c.options)));
    ASSERT_EQ(answer["outputs"].size(), c.count) << c.options.dump() << answer.dump();
    std::vector<std::string> made;
    for (const auto& o : answer["outputs"]) made.push_back(o["path"].get<std::string>());
    const auto sizes = test_support::picture_sizes(made);
    for (const auto& path : made)
      EXPECT_EQ(sizes.count(path) ? sizes.at(path).substr(0, sizes.at(path).find('x')) : "", std::to_string(c.width)) << path;
    if (c.count == 0) {
      EXPECT_EQ(answer["warnings"][0], "The video has no chapters.");
    }
  }
  EXPECT_NE(call("extract_thumbnails", plan({{"mode", "mosaic"}})).value("error", "").find("mode"), std::string::npos);

  // the audio stream copied out exactly, and the video stream
  auto streams = ok_payload(call("extract_streams", {{"inputPath", (src() / "a.mkv").string()}, {"outputDir", out().string()},
                                                        {"streams", {{{"index", 1}}, {{"index", 0}}, {{"index", 9}}}}, {"conflict", "rename"}}));
  ASSERT_EQ(streams["outputs"].size(), 3u);
  Json audio = probe(streams["outputs"][0]["path"].get<std::string>());
  EXPECT_EQ(audio["streams"][0]["codec_name"], "flac");
  EXPECT_NEAR(seconds(audio), 3.0, 0.05);
  EXPECT_EQ(video_stream(probe(streams["outputs"][1]["path"].get<std::string>()))["codec_name"], "h264");
  EXPECT_EQ(streams["outputs"][2]["status"], "failed");

  for (const char* format : {"gif", "webp", "avif"}) {
    auto clip = ok_payload(call("make_clip_export", {{"plan", {{"inputPath", (src() / "a.mkv").string()}, {"outputDir", out().string()},
        {"outputBaseName", "../clip"}, {"options", {{"format", format}, {"startSeconds", 1}, {"endSeconds", 2}, {"width", 80}, {"fps", 10},
        {"loopCount", 0}, {"qualityValue", 75}, {"paletteSize", 64}, {"dither", "bayer"}}}, {"conflict", "rename"}}}}));
    fs::path made = clip["output"]["path"].get<std::string>();
    EXPECT_EQ(made, out() / (std::string("_clip.") + format));  // the base name cannot leave the folder or hide
    EXPECT_EQ(made.extension(), std::string(".") + format);
    if (std::string(format) == "gif") {
      EXPECT_EQ(video_stream(probe(made))["width"], 80);
    }
  }

  auto still = ok_payload(call("read_thumbnail", {{"path", (src() / "a.mkv").string()}, {"atSeconds", 1.5}, {"maxSize", 160}}));
  EXPECT_EQ(still["mimeType"], "image/jpeg");
  auto jpeg = host::base64_decode(still["base64"].get<std::string>());
  ASSERT_TRUE(jpeg && jpeg->size() > 3);
  EXPECT_EQ(static_cast<unsigned char>((*jpeg)[0]), 0xFF);
  EXPECT_EQ(static_cast<unsigned char>((*jpeg)[1]), 0xD8);

  const std::size_t before = finished_files(out()).size();
  auto preview = ok_payload(call("preview_encode", {{"plan", {{"input", {{"path", (src() / "a.mkv").string()}}}, {"outputDir", out().string()},
      {"atSeconds", 1}, {"previewSeconds", 1}, {"mode", "clip"}, {"conflict", "overwrite"},
      {"variants", {target("t", "mp4", "h264"), target("u", "webm", "vp9")}}}}}));
  ASSERT_EQ(preview["variants"].size(), 2u);
  for (const auto& v : preview["variants"]) {
    ASSERT_EQ(v["status"], "completed") << v.dump();
    fs::path sample = v["encodedPath"].get<std::string>();
    EXPECT_TRUE(fs::exists(sample));
    EXPECT_EQ(sample.string().find(out().string()), std::string::npos);  // never in the output folder
    EXPECT_TRUE(v["playbackBase64"].is_string());
    EXPECT_NEAR(seconds(probe(sample)), 1.0, 0.1);
  }
  EXPECT_EQ(finished_files(out()).size(), before);
  EXPECT_TRUE(preview["sourcePlaybackBase64"].is_string());
}

// extract_metadata reads what ffprobe reads: the container's tags, every stream with its codec and
// tags, and the chapters with their titles; a file that is not a video fails in a sentence naming it.
TEST_F(VideoEngine, ExtractsAFilesMetadataAsFfprobeReadsIt) {
  const fs::path meta = dir_.path() / "chapters.txt";
  std::ofstream(meta) << ";FFMETADATA1\ntitle=Harbour walk\ncomment=made for a test\n\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=1000\ntitle=Pier\n\n"
                         "[CHAPTER]\nTIMEBASE=1/1000\nSTART=1000\nEND=2000\ntitle=Lighthouse\n";
  const fs::path plain = dir_.path() / "plain.mkv", clip = src() / "tagged.mkv";
  make_clip(plain, 2.0, "-c:v libx264 -pix_fmt yuv420p -c:a aac");
  std::string tag = "ffmpeg -nostdin -v error -y -i " + quoted(plain.string()) + " -i " + quoted(meta.string()) +
                    " -map 0 -map_metadata 1 -map_chapters 1 -metadata:s:a:0 language=fra -c copy " + quoted(clip.string());
  ASSERT_EQ(std::system(tag.c_str()), 0) << tag;
  const fs::path not_video = src() / "notes.mkv";
  std::ofstream(not_video) << "not a video at all";
  auto p = start();

  Json got = ok_payload(p->call("extract_metadata", {{"path", clip.string()}}));
  Json want = probe(clip);
  ASSERT_TRUE(want.is_object());
  EXPECT_EQ(got["formatName"], want["format"]["format_name"]);
  EXPECT_NEAR(got["durationSeconds"].get<double>(), std::stod(want["format"]["duration"].get<std::string>()), 0.01);
  EXPECT_EQ(got["metadata"], want["format"]["tags"]);
  EXPECT_EQ(got["metadata"]["title"], "Harbour walk");
  ASSERT_EQ(got["streams"].size(), want["streams"].size());
  for (std::size_t i = 0; i < want["streams"].size(); ++i) {
    EXPECT_EQ(got["streams"][i]["type"], want["streams"][i]["codec_type"]);
    EXPECT_EQ(got["streams"][i]["codec"], want["streams"][i]["codec_name"]);
    EXPECT_EQ(got["streams"][i]["tags"], want["streams"][i]["tags"]);
  }
  EXPECT_EQ(got["audioStreams"][0]["language"], "fra");
  Json chapters = Json::parse(shell("ffprobe -v error -print_format json -show_chapters " + quoted(clip.string())))["chapters"];
  ASSERT_EQ(got["chapters"].size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(got["chapters"][i]["title"], chapters[i]["tags"]["title"]);
    EXPECT_NEAR(got["chapters"][i]["start"].get<double>(), std::stod(chapters[i]["start_time"].get<std::string>()), 0.001);
  }

  std::string error = test_support::error_of(p->call("extract_metadata", {{"path", not_video.string()}}));
  EXPECT_NE(error.find(not_video.string()), std::string::npos) << error;
  EXPECT_NE(test_support::error_of(p->call("extract_metadata", {{"path", (src() / "gone.mkv").string()}})).find("is missing"), std::string::npos);
  EXPECT_NE(test_support::error_of(p->call("extract_metadata", {{"path", "tagged.mkv"}})).find("absolute"), std::string::npos);
  // The engine is still there.
  EXPECT_EQ(ok_payload(p->call("extract_metadata", {{"path", clip.string()}}))["path"], clip.string());
}

// Two source roots that each hold CD2/01.mkv keep their places in branches of their own (the deepest
// root that holds a file is its own): neither names the other's output.
TEST_F(VideoEngine, SourceRootsWithBranchesNeverShareAnOutput) {
  auto p = start();
  Json inputs = Json::array();
  for (const char* root : {"first", "second", "second/Live"}) {
    inputs.push_back({{"path", (src() / root / "CD2" / "01.mkv").string()}, {"container", "mkv"}, {"bytes", 1}, {"durationSeconds", 1},
                      {"videoStreams", Json::array({{{"codec", "h264"}}})}, {"audioStreams", Json::array()}, {"subtitleStreams", Json::array()}});
  }
  Json request = plan_request(inputs, Json::array({target("t", "mp4", "h264", {{"conflict", "overwrite"}})}));
  request["preserveStructure"] = true;
  request["sourceRoots"] = {(src() / "first").string(), (src() / "second").string(), (src() / "second" / "Live").string()};
  request["sourceBranches"] = {"Clips", "Clips (2)", "Live"};
  auto plan = ok_payload(p->call("plan_conversions", request));
  std::vector<std::string> outputs;
  for (const auto& row : plan["rows"]) outputs.push_back(row["outputFiles"][0]);
  EXPECT_EQ(outputs, (std::vector<std::string>{(out() / "Clips" / "CD2" / "01.mp4").string(), (out() / "Clips (2)" / "CD2" / "01.mp4").string(),
                                               (out() / "Live" / "CD2" / "01.mp4").string()}))
      << plan["rows"].dump();
  request["sourceBranches"] = {"Clips", "a/b", "Live"};
  auto refused = p->call("plan_conversions", request);
  EXPECT_NE(refused.value("error", "").find("sourceBranches"), std::string::npos) << refused.dump();
}

// A page asks for a thumbnail per row, all at once: they are read a few at a time (all 40 ffmpegs ran
// at once, 2.4 GB for a longer clip), every request waits its turn and answers with a frame. Requests
// for one time of one clip wrote one scratch name, and one removed or overwrote the frame another was
// reading ("No frame could be read at 0.500 s" for a time the clip has).
TEST_F(VideoEngine, FortyThumbnailsAskedAtOnceEachAnswerWithAFrame) {
  make_clip(src() / "a.mp4", 1.0);
  // ffmpeg as the engine finds it on its PATH: one that notes how many of it run as it starts.
  const test_support::CountingFfmpeg ffmpeg(dir_.path());
  auto p = std::make_unique<test_support::SidecarProcess>(
      "vorn-video-sidecar", std::vector<std::string>{"--gui"},
      std::vector<std::pair<std::string, std::string>>{{"XDG_DATA_HOME", (dir_.path() / "data").string()}, {"VORN_APP_DATA_NAMESPACE", "Vorn-Test"}, {"PATH", ffmpeg.path}});
  ASSERT_TRUE(p->wait_ready());
  std::vector<std::string> ids;
  for (int i = 0; i < 40; ++i) {
    ids.push_back("thumb" + std::to_string(i));
    ASSERT_TRUE(p->send(ids.back(), "read_thumbnail", {{"path", (src() / "a.mp4").string()}, {"atSeconds", (i % 2) * 0.5}, {"maxSize", 64}}));
  }
  for (const auto& id : ids) {
    Json r = p->response(id, 60s);
    ASSERT_FALSE(r.is_null()) << id << " did not answer";
    ASSERT_TRUE(r.value("ok", false)) << id << ": " << r.dump().substr(0, 300);
    auto jpeg = host::base64_decode(r["payload"]["base64"].get<std::string>());
    ASSERT_TRUE(jpeg && jpeg->size() > 3) << id;
    EXPECT_EQ(static_cast<unsigned char>((*jpeg)[0]), 0xFF) << id;
  }
  const auto [runs, most] = ffmpeg.runs_and_most();
  EXPECT_GE(runs, 40);
  EXPECT_LE(most, static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 2u, 8u))) << "ffmpegs ran at once";
}
