// The audio engine over media made at test time with ffmpeg's lavfi sources: scanning, preparing
// (conflicts, findings, pages), every output format with its settings, validation and quarantine,
// pause, resume, cancel, a kill in the middle of a run, retry after a restart, and bad inputs.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "common/batch_runner.hpp"
#include "common/decode_budget.hpp"
#include "common/ffmpeg_driver.hpp"
#include "sidecars/engine_checks.hpp"
#include "sidecars/sidecar_process.hpp"
#include "support/made_once.hpp"
#include "support/shell_command.hpp"
#include "support/tag_fixtures.hpp"
#include "support/temp_dir.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

using test_support::quoted;
using test_support::shell;

// A tone made by ffmpeg: `seconds` long, with the given extra output options.
void make_tone(const std::string& path, double seconds, const std::string& extra = "", int channels = 2) {
  std::string layout = channels == 1 ? "mono" : "stereo";
  std::string cmd = "ffmpeg -nostdin -v error -y -f lavfi -i " +
                    quoted("sine=frequency=440:sample_rate=44100:duration=" + std::to_string(seconds)) +
                    " -af " + quoted("volume=-12dB,aformat=channel_layouts=" + layout) + " " + extra + " {out}";
  ASSERT_TRUE(test_support::made_once(cmd, path)) << cmd;
}

Json probe(const std::string& path) {
  Json j = Json::parse(shell("ffprobe -v error -print_format json -show_format -show_streams " + quoted(path)), nullptr, false);
  return j.is_discarded() ? Json() : j;
}

// Eight seconds of pink noise under a tone, stereo, written with the given output options.
void make_noise(const fs::path& path, const std::string& options, int rate = 44100) {
  std::string cmd = "ffmpeg -nostdin -v error -y -f lavfi -i " +
                    quoted("anoisesrc=color=pink:amplitude=0.3:duration=8:seed=7:sample_rate=" + std::to_string(rate)) + " -f lavfi -i " +
                    quoted("sine=frequency=330:duration=8:sample_rate=" + std::to_string(rate)) + " -filter_complex " +
                    quoted("amix=inputs=2,aformat=channel_layouts=stereo") + " " + options + " {out}";
  ASSERT_TRUE(test_support::made_once(cmd, path)) << cmd;
}

// One ffprobe field of a file's first audio stream ("" when there is none).
std::string stream_field(const fs::path& path, const std::string& field) {
  std::string out = shell("ffprobe -v error -select_streams a:0 -show_entries stream=" + field + " -of default=nw=1:nk=1 " + quoted(path.string()));
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// The first `bytes` bytes of a file, as another file.
void cut(const fs::path& from, const fs::path& to, std::size_t bytes) {
  std::ifstream in(from, std::ios::binary);
  std::string head(bytes, '\0');
  in.read(head.data(), static_cast<std::streamsize>(bytes));
  std::ofstream(to, std::ios::binary).write(head.data(), in.gcount());
}

std::map<std::string, Json> rows_by_input(const Json& result) {
  std::map<std::string, Json> rows;
  for (const auto& r : result["rows"]) rows[fs::path(r["inputFile"].get<std::string>()).filename().string()] = r;
  return rows;
}

// A conversion item from the sources folder into the output folder.
Json item(const fs::path& src, const fs::path& out, const std::string& name, const std::string& output, const std::string& format, Json encoding = Json()) {
  Json j = {{"inputFile", (src / name).string()}, {"outputFile", (out / output).string()}, {"outputFormat", format}};
  if (!encoding.is_null()) j["outputEncoding"] = std::move(encoding);
  return j;
}

using test_support::finished_files;
using test_support::ok_payload;
using test_support::seconds;

class AudioEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    fs::create_directories(src());
    fs::create_directories(out());
  }
  std::unique_ptr<test_support::SidecarProcess> start() {
    return test_support::start_engine("vorn-audio-sidecar", (dir_.path() / "data").string());
  }
  fs::path src() const { return dir_.path() / "src"; }
  fs::path out() const { return dir_.path() / "out"; }
  fs::path jobs() const { return dir_.path() / "data" / "vorn-test" / "audio" / "jobs"; }

  test_support::TempDir dir_{"audio-engine"};
};

}  // namespace

TEST_F(AudioEngine, ScansPreparesAndPagesAPlanWithConflictsFindingsAndDroppedInputs) {
  make_tone(src() / "a.wav", 0.5);
  make_tone(src() / "b.flac", 0.5);
  fs::create_directories(src() / "sub");
  make_tone(src() / "sub" / "c.mp3", 0.5);
  make_tone(src() / "x.wav", 0.5);
  make_tone(src() / "x.mp3", 0.5);
  std::ofstream(src() / "empty.wav").close();
  std::ofstream(src() / "notes.txt") << "not audio";
  std::ofstream(out() / "a.mp3") << "an earlier output";
  auto p = start();

  auto scan = ok_payload(p->call("scan_files", {{"inputPath", src().string()}, {"inputFormats", {"wav", "flac", "mp3"}}}));
  EXPECT_EQ(scan["count"], 6);
  EXPECT_TRUE(p->wait_for([](const Json& j) { return j.value("event", "") == "scan-files-progress"; }, 2s).is_object());
  auto bad_scan = p->call("scan_files", {{"inputPath", (src() / "gone").string()}, {"inputFormats", {"wav"}}});
  EXPECT_NE(bad_scan.value("error", "").find("does not exist"), std::string::npos) << bad_scan.dump();
  auto bad_group = p->call("scan_files", {{"inputPath", src().string()}, {"inputFormats", {"tape"}}});
  EXPECT_NE(bad_group.value("error", "").find("\"tape\""), std::string::npos) << bad_group.dump();

  Json request = {{"inputFormats", {"wav", "flac", "mp3"}}, {"inputFolders", {src().string()}}, {"outputPath", out().string()},
                  {"outputFormats", {"mp3", "flac"}},
                  {"policy", {{"oggCodec", "opus"}, {"onConflict", "prompt"}, {"onSelfConvert", "prompt"}, {"dedupeInputs", true}, {"preserveStructure", true}}},
                  {"omitRows", true}};
  auto plan = ok_payload(p->call("prepare_batch", request));
  // a, b, sub/c, x (x.mp3 dropped beside x.wav), empty: five inputs, two formats
  EXPECT_EQ(plan["rowCount"], 10);
  EXPECT_TRUE(plan["rows"].empty());
  EXPECT_EQ(plan["pendingConflictCount"], 1);
  EXPECT_EQ(plan["readyRowCount"], 10);
  ASSERT_EQ(plan["droppedInputs"].size(), 1u);
  EXPECT_EQ(plan["droppedInputs"][0]["kept"], (src() / "x.wav").string());
  EXPECT_EQ(plan["droppedInputs"][0]["dropped"], Json::array({(src() / "x.mp3").string()}));
  int empty_findings = 0;
  for (const auto& f : plan["findings"]) empty_findings += f["code"] == "source-empty" ? 1 : 0;
  EXPECT_EQ(empty_findings, 2);
  EXPECT_TRUE(plan["toolchainPin"].contains("ffmpeg"));

  std::string id = plan["planId"];
  auto first = ok_payload(p->call("get_prepared_batch", {{"planId", id}, {"offset", 0}, {"limit", 4}}));
  auto last = ok_payload(p->call("get_prepared_batch", {{"planId", id}, {"offset", 8}, {"limit", 4}}));
  EXPECT_EQ(first["rows"].size(), 4u);
  EXPECT_EQ(first["hasMore"], true);
  EXPECT_EQ(last["rows"].size(), 2u);
  EXPECT_EQ(last["hasMore"], false);
  auto all = ok_payload(p->call("get_prepared_batch", {{"planId", id}, {"offset", 0}, {"limit", 100}}))["rows"];
  bool saw_conflict = false, saw_structure = false;
  for (const auto& r : all) {
    if (r["outputFile"] == (out() / "a.mp3").string()) {
      saw_conflict = true;
      EXPECT_EQ(r["decision"], "pending");
      EXPECT_EQ(r["conflictKind"], "existing-output");
    }
    saw_structure = saw_structure || r["outputFile"] == (out() / "sub" / "c.flac").string();
  }
  EXPECT_TRUE(saw_conflict);
  EXPECT_TRUE(saw_structure);
  auto gone = p->call("get_prepared_batch", {{"planId", "plan-nope"}, {"offset", 0}, {"limit", 10}});
  EXPECT_NE(gone.value("error", "").find("Prepare the batch again"), std::string::npos);

  // The rename policy takes a free copy name; the source folder as output meets its own sources.
  request["policy"]["onConflict"] = "rename";
  request["inputFolders"] = Json::array();
  request["inputFiles"] = {(src() / "a.wav").string()};
  request["outputFormats"] = {"mp3"};
  request["omitRows"] = false;
  auto renamed = ok_payload(p->call("prepare_batch", request));
  ASSERT_EQ(renamed["rows"].size(), 1u);
  EXPECT_EQ(renamed["rows"][0]["outputFile"], (out() / "a-copy(1).mp3").string());
  EXPECT_EQ(renamed["rows"][0]["decision"], "rename");
  request["outputPath"] = src().string();
  request["outputFormats"] = {"wav"};
  auto self = ok_payload(p->call("prepare_batch", request));
  EXPECT_EQ(self["rows"][0]["conflictKind"], "same-type-in-place");
  EXPECT_EQ(self["rows"][0]["decision"], "pending");
}

// A source whose name is at the 255-byte limit gets an output name that fits it too: shortened at a
// character boundary before the new extension, and the plan says so.
TEST_F(AudioEngine, AnOutputNamePastTheLengthLimitIsShortenedAndThePlanSaysSo) {
  std::string stem;
  for (int i = 0; i < 83; ++i) stem += "\xE2\x82\xAC";  // 83 x "€": 249 bytes
  const fs::path source = src() / ("ab" + stem + ".mp3");  // 255 bytes
  make_tone(source.string(), 0.5);
  auto p = start();
  Json request = {{"inputFiles", {source.string()}}, {"inputFormats", {"mp3"}}, {"outputPath", out().string()}, {"outputFormats", {"flac", "opus"}},
                  {"policy", {{"oggCodec", "opus"}, {"onConflict", "rename"}, {"onSelfConvert", "rename"}}}};
  auto plan = ok_payload(p->call("prepare_batch", request));
  ASSERT_EQ(plan["rows"].size(), 2u) << plan.dump();
  Json items = Json::array();
  for (const auto& row : plan["rows"]) {
    const fs::path output = row["outputFile"].get<std::string>();
    const std::string name = output.filename().string();
    // "ab" and 82 whole characters: the 83rd would have been cut inside.
    EXPECT_EQ(name, "ab" + stem.substr(0, 82 * 3) + output.extension().string());
    EXPECT_LE(name.size(), 255u);
    bool said = false;
    for (const auto& f : plan["findings"]) said |= f.value("rowId", "") == row["id"] && f.value("code", "") == "name-shortened";
    EXPECT_TRUE(said) << plan["findings"].dump();
    items.push_back({{"inputFile", source.string()}, {"outputFile", output.string()}, {"outputFormat", row["outputFormat"]}});
  }
  auto result = ok_payload(p->call("run_conversion", {{"conversionItems", items}, {"outputFilePath", out().string()}}));
  EXPECT_EQ(result["summary"]["completedCount"], 2) << result.dump(1);
  for (const auto& row : plan["rows"]) EXPECT_NEAR(seconds(probe(row["outputFile"].get<std::string>())), 0.5, 0.1);
}

TEST_F(AudioEngine, FilesPickedFromAScannedFolderKeepTheirPlaceBelowIt) {
  fs::create_directories(src() / "Live");
  make_tone(src() / "Live" / "c.mp3", 0.3);
  make_tone(src() / "a.wav", 0.3);
  fs::create_directories(dir_.path() / "loose");
  make_tone(dir_.path() / "loose" / "z.wav", 0.3);
  auto p = start();
  Json request = {{"inputFormats", {"wav", "mp3"}},
                  {"inputFiles", {(dir_.path() / "loose" / "z.wav").string()}},
                  {"inputFolderFiles", {{{"folder", src().string()}, {"files", {(src() / "Live" / "c.mp3").string(), (src() / "notes.txt").string()}}}}},
                  {"outputPath", out().string()},
                  {"outputFormats", {"flac"}},
                  {"policy", {{"onConflict", "rename"}, {"onSelfConvert", "rename"}, {"preserveStructure", true}}}};
  auto plan = ok_payload(p->call("prepare_batch", request));
  std::set<std::string> outputs;
  for (const auto& r : plan["rows"]) outputs.insert(r["outputFile"]);
  // The unticked a.wav is not planned; c.mp3 keeps "Live" below the output folder, as with the whole folder.
  EXPECT_EQ(outputs.size(), 2u) << plan["rows"].dump();
  EXPECT_TRUE(outputs.count((out() / "Live" / "c.flac").string())) << plan["rows"].dump();

  request["inputFolderFiles"] = {{{"files", {(src() / "a.wav").string()}}}};
  auto refused = p->call("prepare_batch", request);
  EXPECT_NE(refused.value("error", "").find("folder"), std::string::npos) << refused.dump();
  request["inputFolderFiles"] = "not a list";
  refused = p->call("prepare_batch", request);
  EXPECT_NE(refused.value("error", "").find("inputFolderFiles"), std::string::npos) << refused.dump();
}

// Two watched folders that each hold CD2/01.wav: with a branch per folder group each keeps its place
// in a folder of its own, so neither names the other's output; a branch that is not one folder name
// is refused.
TEST_F(AudioEngine, FolderGroupsWithBranchesNeverShareAnOutput) {
  for (const char* folder : {"first", "second"}) {
    fs::create_directories(src() / folder / "CD2");
    make_tone(src() / folder / "CD2" / "01.wav", 0.3);
  }
  auto p = start();
  auto group = [&](const char* folder, const Json& branch) {
    Json g = {{"folder", (src() / folder).string()}, {"files", {(src() / folder / "CD2" / "01.wav").string()}}};
    if (!branch.is_null()) g["branch"] = branch;
    return g;
  };
  Json request = {{"inputFormats", {"wav"}},
                  {"inputFolderFiles", {group("first", "Music"), group("second", "Music (2)")}},
                  {"outputPath", out().string()},
                  {"outputFormats", {"mp3"}},
                  {"omitRows", false},
                  {"policy", {{"onConflict", "overwrite"}, {"preserveStructure", true}}}};
  auto plan = ok_payload(p->call("prepare_batch", request));
  ASSERT_EQ(plan["rows"].size(), 2u) << plan.dump();
  EXPECT_EQ(plan["rows"][0]["outputFile"], (out() / "Music" / "CD2" / "01.mp3").string());
  EXPECT_EQ(plan["rows"][1]["outputFile"], (out() / "Music (2)" / "CD2" / "01.mp3").string());
  EXPECT_EQ(plan["rows"][1]["decision"], plan["rows"][0]["decision"]) << "neither is a clash";
  // Without branches both groups place their file at CD2/01.mp3 (the later is renamed).
  request["inputFolderFiles"] = {group("first", nullptr), group("second", nullptr)};
  plan = ok_payload(p->call("prepare_batch", request));
  EXPECT_EQ(plan["rows"][0]["outputFile"], (out() / "CD2" / "01.mp3").string());
  for (const Json& bad : {Json("../up"), Json("a/b"), Json(""), Json(".."), Json(3)}) {
    request["inputFolderFiles"] = Json::array({group("first", bad)});
    auto refused = p->call("prepare_batch", request);
    EXPECT_NE(refused.value("error", "").find("branch"), std::string::npos) << bad.dump() << refused.dump();
  }
}

// Two sources of one batch that would write one output: the later takes a free name under every
// policy, also when that output is already on disk and the policy replaces it.
TEST_F(AudioEngine, TwoSourcesOfOneBatchNeverWriteOneOutput) {
  for (const char* sub : {"Sub2", "Sub3"}) {
    fs::create_directories(src() / sub);
    make_tone(src() / sub / "song.wav", 0.3);
  }
  auto p = start();
  for (const char* policy : {"overwrite", "rename", "prompt", "skip"}) {
    for (bool on_disk : {false, true}) {
      SCOPED_TRACE(std::string(policy) + (on_disk ? ", on disk" : ""));
      fs::remove_all(out());
      fs::create_directories(out());
      if (on_disk) std::ofstream(out() / "song.mp3") << "an earlier output";
      Json request = {{"inputFormats", {"wav"}},
                      {"inputFiles", {(src() / "Sub2" / "song.wav").string(), (src() / "Sub3" / "song.wav").string()}},
                      {"outputPath", out().string()},
                      {"outputFormats", {"mp3"}},
                      {"omitRows", false},
                      {"policy", {{"onConflict", policy}, {"onSelfConvert", "rename"}, {"preserveStructure", false}, {"dedupeInputs", false}}}};
      auto plan = ok_payload(p->call("prepare_batch", request));
      ASSERT_EQ(plan["rows"].size(), 2u) << plan.dump();
      const Json& second = plan["rows"][1];
      EXPECT_NE(second["outputFile"], plan["rows"][0]["outputFile"]) << plan["rows"].dump();
      EXPECT_EQ(second["decision"], "rename") << plan["rows"].dump();
      // (with "rename" and the output on disk the first row took the first copy name)
      const bool first_renamed = std::string(policy) == "rename" && on_disk;
      EXPECT_EQ(second["outputFile"], (out() / (first_renamed ? "song-copy(2).mp3" : "song-copy(1).mp3")).string());
    }
  }
}

TEST_F(AudioEngine, EveryOutputFormatDecodesWithItsCodecLengthAndSettings) {
  make_tone(src() / "tone.wav", 2.0, "-metadata title=Tone -metadata artist=Maker");
  auto p = start();
  struct Case {
    const char* format;
    const char* codec;
    const char* ending;
    Json extra;  // item members beyond the defaults
  };
  const Case cases[] = {
      {"wav", "pcm_s16le", ".wav", {}},
      {"flac", "flac", ".flac", {}},
      {"aiff", "pcm_s16be", ".aiff", {}},
      {"m4a-alac", "alac", ".alac.m4a", {}},
      {"mp3", "mp3", ".mp3", {{"outputEncoding", {{"rateControl", "cbr"}, {"useDirectValue", true}, {"qualityLevel", 6}, {"directValue", 192}}}}},
      {"m4a-aac", "aac", ".m4a", {{"outputChannelMode", "mono"}}},
      {"ogg-vorbis", "vorbis", ".ogg", {}},
      {"ogg-opus", "opus", ".opus.ogg", {}},
      {"opus", "opus", ".opus", {{"loudnessNormalize", "voice"}, {"loudnessTargetLufs", -20}}},
      {"wma", "wmav2", ".wma", {}},
      {"ac3", "ac3", ".ac3", {}},
      {"mp2", "mp2", ".mp2", {}},
  };
  Json items = Json::array();
  for (const auto& c : cases) {
    Json item = {{"inputFile", (src() / "tone.wav").string()}, {"outputFile", (out() / (std::string("tone") + c.ending)).string()},
                 {"outputFormat", c.format}, {"outputQuality", 6}};
    if (c.extra.is_object()) item.update(c.extra);
    items.push_back(item);
  }
  auto result = ok_payload(p->call("run_conversion", {{"conversionItems", items}, {"outputFilePath", out().string()}, {"attemptId", "a1"}}));
  EXPECT_EQ(result["summary"]["completedCount"], 12) << result.dump(1);
  EXPECT_EQ(result["cancelled"], false);
  std::map<std::string, Json> probes;  // by ending
  for (const auto& c : cases) {
    std::string path = (out() / (std::string("tone") + c.ending)).string();
    Json pr = probes[c.ending] = probe(path);
    ASSERT_TRUE(pr.is_object()) << path;
    EXPECT_EQ(pr["streams"][0]["codec_name"], c.codec) << c.format;
    EXPECT_NEAR(seconds(pr), 2.0, 0.02 + 0.03) << c.format;  // lossy codecs pad a frame
  }
  EXPECT_NEAR(std::stod(probes.at(".mp3")["format"]["bit_rate"].get<std::string>()), 192000, 8000);
  EXPECT_EQ(probes.at(".m4a")["streams"][0]["channels"], 1);
  EXPECT_EQ(probes.at(".flac")["format"]["tags"].value("TITLE", probes.at(".flac")["format"]["tags"].value("title", "")), "Tone");
  // The loudness target is reached within 1 LU.
  std::string measured = shell("ffmpeg -nostdin -hide_banner -i " + quoted((out() / "tone.opus").string()) +
                               " -af ebur128 -f null - 2>&1 | grep -E '^ +I:' | tail -1");
  double lufs = std::stod(measured.substr(measured.find("I:") + 2));
  EXPECT_NEAR(lufs, -20.0, 1.0) << measured;
  for (const auto& f : fs::directory_iterator(out())) EXPECT_FALSE(sidecar::is_pending_output_name(f.path().filename().string()));
  EXPECT_TRUE(fs::exists(src() / "tone.wav"));
}

TEST_F(AudioEngine, TheBatchSettingsOfARunReachEveryRowThatHasNoneOfItsOwn) {
  // A 5.1 source at 96 kHz: the output step's channel, loudness and per-format encoding settings travel
  // once, in the run's context, as the page sends them.
  std::string source = (src() / "surround.wav").string();
  std::string cmd = "ffmpeg -nostdin -v error -y -f lavfi -i " + quoted("sine=frequency=440:sample_rate=96000:duration=2") +
                    " -af " + quoted("volume=-20dB,aformat=channel_layouts=5.1") + " " + test_support::quoted(source);
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  auto p = start();
  auto item = [&](const char* format, const char* name) {
    return Json{{"inputFile", source}, {"outputFile", (out() / name).string()}, {"outputFormat", format}};
  };
  Json mono = item("opus", "own.opus");
  mono["outputChannelMode"] = "mono";  // a row's own setting wins over the batch's
  Json trimmed = item("wav", "trimmed.wav");
  trimmed["loudnessNormalize"] = "off";
  trimmed["trimSilence"] = "edges";  // trimming keeps the batch's stereo cap
  Json context = {{"outputQuality", 6},
                  {"outputEncodingByFormat", {{"mp3", {{"rateControl", "cbr"}, {"useDirectValue", true}, {"qualityLevel", 6}, {"directValue", 128}}}}},
                  {"outputChannelMode", "stereo"},
                  {"loudnessNormalize", "album"},
                  {"loudnessTargetLufs", -16},
                  {"trimSilence", "off"}};
  auto result = ok_payload(p->call("run_conversion", {{"conversionItems", {item("mp3", "batch.mp3"), item("flac", "batch.flac"), mono, trimmed}},
                                                      {"outputFilePath", out().string()}, {"attemptId", "ctx"}, {"preparedBatchRunContext", context}}));
  ASSERT_EQ(result["summary"]["completedCount"], 4) << result.dump(1);

  Json mp3 = probe((out() / "batch.mp3").string());
  EXPECT_EQ(mp3["streams"][0]["channels"], 2);
  EXPECT_EQ(mp3["streams"][0]["sample_rate"], "48000");  // loudness works at 192 kHz; lossy outputs come back at 48 kHz at most
  EXPECT_NEAR(std::stod(mp3["format"]["bit_rate"].get<std::string>()), 128000, 8000);
  Json flac = probe((out() / "batch.flac").string());
  EXPECT_EQ(flac["streams"][0]["channels"], 2);
  EXPECT_EQ(flac["streams"][0]["sample_rate"], "96000");  // lossless keeps the source's rate
  EXPECT_EQ(probe((out() / "own.opus").string())["streams"][0]["channels"], 1);
  EXPECT_EQ(probe((out() / "trimmed.wav").string())["streams"][0]["channels"], 2);
  std::string measured = shell("ffmpeg -nostdin -hide_banner -i " + quoted((out() / "batch.flac").string()) + " -af ebur128 -f null - 2>&1 | grep -E '^ +I:' | tail -1");
  EXPECT_NEAR(std::stod(measured.substr(measured.find("I:") + 2)), -16.0, 1.0) << measured;
}

TEST_F(AudioEngine, AReviewedRowOverwritesOnlyWhenTheUserChoseSo) {
  // Files that took the rows' names after the review: only the row decided "overwrite" replaces its file;
  // a renamed or free row takes the next free copy name and leaves the file there untouched.
  make_tone(src() / "a.wav", 0.5);
  for (const char* name : {"kept.flac", "kept-copy(1).flac", "free.flac", "over.flac"}) std::ofstream(out() / name) << "there before";
  auto p = start();
  auto item = [&](const std::string& name, const char* decision) {
    return Json{{"inputFile", (src() / "a.wav").string()}, {"outputFile", (out() / name).string()}, {"outputFormat", "flac"}, {"decision", decision}};
  };
  auto result = ok_payload(p->call("run_conversion", {{"conversionItems", {item("kept-copy(1).flac", "rename"), item("free.flac", "convert"), item("over.flac", "overwrite")}},
                                                      {"outputFilePath", out().string()}}));
  EXPECT_EQ(result["summary"]["completedCount"], 3) << result.dump(1);
  auto text = [&](const char* name) {
    std::ifstream in(out() / name);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  for (const char* name : {"kept.flac", "kept-copy(1).flac", "free.flac"}) EXPECT_EQ(text(name), "there before") << name;
  EXPECT_EQ(probe((out() / "kept-copy(1)-copy(1).flac").string())["streams"][0]["codec_name"], "flac");
  EXPECT_EQ(probe((out() / "free-copy(1).flac").string())["streams"][0]["codec_name"], "flac");
  EXPECT_EQ(probe((out() / "over.flac").string())["streams"][0]["codec_name"], "flac");
}

// An output named by a token that stands for a zero byte is no name: the system would cut it there, at
// a file that is there already (a row told to overwrite the name the review saw, which no file can
// have, wrote over it). The run is refused and the file stays as it was.
TEST_F(AudioEngine, AnOutputNamedByATokenOfAZeroByteIsRefused) {
  make_tone(src() / "a.wav", 0.5);
  std::ofstream(out() / "kept.flac") << "there before";
  auto p = start();
  for (const char* decision : {"convert", "rename", "overwrite"}) {
    const Json item = {{"inputFile", (src() / "a.wav").string()}, {"outputFile", "vorn-path:" + (out() / "kept.flac").string() + "%00.part.flac"},
                       {"outputFormat", "flac"}, {"decision", decision}};
    const Json answer = p->call("run_conversion", {{"conversionItems", {item}}, {"outputFilePath", out().string()}});
    EXPECT_EQ(test_support::error_of(answer), "Invalid payload: \"outputFile\" holds a path token that stands for no path.") << answer.dump();
  }
  EXPECT_TRUE(test_support::bytes_of(out() / "kept.flac") == "there before") << "the file there was written over";
  EXPECT_EQ(std::distance(fs::directory_iterator(out()), fs::directory_iterator()), 1);
}

TEST_F(AudioEngine, AHeldPlanRunsByItsIdWithThePagesDecisionsDroppedRowsAndEncodings) {
  // The page sends only the plan id and what it changed: an overwrite chosen for a conflict, a row
  // dropped from the batch, one row's own encoding; a format's encoding went to the plan beforehand.
  for (const char* name : {"a.wav", "b.wav", "c.wav", "d.wav"}) make_tone(src() / name, 2.0);
  std::ofstream(out() / "a.mp3") << "there before";
  auto p = start();
  Json request = {{"inputFormats", {"wav"}}, {"inputFolders", {src().string()}}, {"outputPath", out().string()}, {"outputFormats", {"mp3", "flac"}},
                  {"policy", {{"onConflict", "prompt"}, {"onSelfConvert", "prompt"}, {"preserveStructure", true}}}, {"omitRows", true}};
  auto plan = ok_payload(p->call("prepare_batch", request));
  std::string id = plan["planId"];
  std::map<std::string, std::string> row_of;  // output name -> row id
  Json listed = ok_payload(p->call("get_prepared_batch", {{"planId", id}, {"offset", 0}, {"limit", 100}}));
  for (const auto& r : listed["rows"])
    row_of[fs::path(r["outputFile"].get<std::string>()).filename().string()] = r["id"];
  ASSERT_EQ(row_of.size(), 8u);
  auto cbr = [](int kbps) { return Json{{"rateControl", "cbr"}, {"useDirectValue", true}, {"qualityLevel", 6}, {"directValue", kbps}}; };
  auto scoped = ok_payload(p->call("apply_prepared_encoding_overrides", {{"planId", id}, {"rowId", row_of["d.mp3"]}, {"scope", "output-format"}, {"encoding", cbr(192)}}));
  EXPECT_EQ(scoped["affectedCount"], 4);

  Json run = {{"usePreparedBatch", true}, {"planId", id}, {"outputFilePath", out().string()}, {"conversionItems", Json::array()},
              {"rowOverrides", {{{"id", row_of["a.mp3"]}, {"decision", "overwrite"}},
                                {{"id", row_of["b.mp3"]}, {"decision", "skip"}},
                                {{"id", row_of["b.flac"]}, {"decision", "skip"}},
                                {{"id", row_of["c.mp3"]}, {"outputEncoding", cbr(96)}}}}};
  auto unknown_row = run;
  unknown_row["rowOverrides"].push_back({{"id", "r999"}, {"decision", "skip"}});
  EXPECT_NE(p->call("run_conversion", unknown_row).value("error", "").find("has no row r999"), std::string::npos);
  auto bad_encoding = run;
  bad_encoding["rowOverrides"][3]["outputEncoding"] = "loud";
  EXPECT_NE(p->call("run_conversion", bad_encoding).value("error", "").find("outputEncoding"), std::string::npos);
  auto unknown_plan = run;
  unknown_plan["planId"] = "plan-nope";
  EXPECT_NE(p->call("run_conversion", unknown_plan).value("error", "").find("plan-nope is no longer held. Prepare the batch again."), std::string::npos);
  EXPECT_FALSE(fs::exists(out() / "c.mp3")) << "a refused run converted nothing";

  auto result = ok_payload(p->call("run_conversion", run));
  EXPECT_EQ(result["summary"]["completedCount"], 6) << result.dump(1);
  EXPECT_EQ(result["summary"]["skippedCount"], 2);
  EXPECT_FALSE(fs::exists(out() / "b.mp3"));
  EXPECT_FALSE(fs::exists(out() / "b.flac"));
  EXPECT_FALSE(fs::exists(out() / "a-copy(1).mp3")) << "the conflict was overwritten, not renamed";
  EXPECT_EQ(probe((out() / "a.mp3").string())["streams"][0]["codec_name"], "mp3");
  auto kbps = [&](const char* name) { return std::stod(probe((out() / name).string())["format"]["bit_rate"].get<std::string>()) / 1000; };
  EXPECT_NEAR(kbps("c.mp3"), 96, 8);
  EXPECT_NEAR(kbps("d.mp3"), 192, 8);
  EXPECT_NEAR(kbps("a.mp3"), 192, 8);
  EXPECT_EQ(probe((out() / "c.flac").string())["streams"][0]["codec_name"], "flac");
}

// An MP3 whose cover picture (an ID3 APIC frame) holds no picture at all: 2 KB of 0xFF bytes. Every
// format that keeps covers (MP3, FLAC, M4A) failed on it; the sound converts without the picture and the
// row says so.
TEST_F(AudioEngine, AnMp3WithADamagedCoverConvertsWithoutThePictureAndSaysSo) {
  make_tone(src() / "plain.mp3", 1.0, "-c:a libmp3lame -write_id3v1 0 -id3v2_version 0");
  {
    std::ifstream in(src() / "plain.mp3", std::ios::binary);
    std::string audio((std::istreambuf_iterator<char>(in)), {});
    std::ofstream(src() / "cover.mp3", std::ios::binary) << test_support::mp3_with_cover(audio, "image/jpeg", std::string(2048, '\xFF'));
  }
  ASSERT_EQ(probe((src() / "cover.mp3").string())["streams"].size(), 2u) << "the fixture carries its damaged picture";
  auto p = start();
  const std::vector<std::pair<std::string, std::string>> formats = {{"mp3", "cover.mp3"}, {"flac", "cover.flac"}, {"m4a-aac", "cover.m4a"}, {"m4a-alac", "cover.alac.m4a"}};
  Json items = Json::array();
  for (const auto& [format, name] : formats)
    items.push_back({{"inputFile", (src() / "cover.mp3").string()}, {"outputFile", (out() / name).string()}, {"outputFormat", format}});
  auto result = ok_payload(p->call("run_conversion", {{"conversionItems", items}, {"outputFilePath", out().string()}}));
  EXPECT_EQ(result["summary"]["completedCount"], 4) << result.dump(1);
  for (const auto& row : result["rows"])
    EXPECT_NE(row.value("detail", "").find("cover picture in the source is damaged"), std::string::npos) << row.dump();
  for (const auto& [format, name] : formats) {
    Json pr = probe((out() / name).string());
    ASSERT_TRUE(pr.is_object()) << name;
    ASSERT_EQ(pr["streams"].size(), 1u) << name << ": the damaged picture is not carried over";
    EXPECT_EQ(pr["streams"][0]["codec_type"], "audio") << name;
    EXPECT_NEAR(seconds(pr), 1.0, 0.1) << name;
  }
}

// ffmpeg's reason is spread over lines, the last one often "Error initializing output stream 0:0 --":
// a failure shows them all, without the addresses in ffmpeg's prefixes.
TEST(FfmpegFailure, ShowsTheWholeReasonNotItsLastLine) {
  sidecar::ChildResult r;
  r.started = true;
  r.code = 1;
  r.err = "[mjpeg @ 0x5633ff9adfc0] No JPEG data found in image\n[flac @ 0x5633ff9c9f40] dimensions not set\n"
          "Could not write header for output file #0 (incorrect codec parameters ?): Invalid argument\n"
          "Error initializing output stream 0:0 -- \n";
  EXPECT_EQ(sidecar::ffmpeg_failure(r),
            "mjpeg: No JPEG data found in image. flac: dimensions not set. Could not write header for output file #0 (incorrect codec "
            "parameters ?): Invalid argument. Error initializing output stream 0:0");
  r.err = "\n  \n";
  EXPECT_EQ(sidecar::ffmpeg_failure(r), "ffmpeg failed with exit code 1.");
}

// A DVD image's AC-3 track kept as a WAV's samples (bytes swapped, as 16-bit samples): ffmpeg decodes
// the track, and the output check measures it against the track's length, not the one the header's
// sample rate gives (a third of it), which failed every such conversion.
TEST_F(AudioEngine, AnAc3TrackCarriedAsAWavsSamplesConvertsToItsWholeLength) {
  const fs::path raw = src() / "track.ac3", wav = src() / "track.wav";
  const std::string make = "ffmpeg -nostdin -v error -y -f lavfi -i sine=f=440:duration=3 -ac 2 -ar 48000 -c:a ac3 -b:a 448k " +
                           quoted(raw.string()) + " && ffmpeg -nostdin -v error -y -f s16be -ar 48000 -ac 2 -i " + quoted(raw.string()) +
                           " -c:a pcm_s16le " + quoted(wav.string());
  ASSERT_EQ(std::system(make.c_str()), 0) << make;
  fs::remove(raw);
  auto p = start();
  Json items = {{{"inputFile", wav.string()}, {"outputFile", (out() / "track.mp3").string()}, {"outputFormat", "mp3"}}};
  auto result = ok_payload(p->call("run_conversion", {{"conversionItems", items}, {"outputFilePath", out().string()}}));
  EXPECT_EQ(result["summary"]["completedCount"], 1) << result.dump(1);
  ASSERT_TRUE(fs::exists(out() / "track.mp3"));
  EXPECT_NEAR(seconds(probe((out() / "track.mp3").string())), 3.0, 0.1);
}

// Files as they come from elsewhere: an Ogg Vorbis song keeps its tags on its stream, and they are
// the tags of its MP3, FLAC and M4A; surround AC-3 (5.1 with side channels) becomes a six-channel
// Opus file in the layout Opus takes. Before, the first failed its check for dropping its tags and
// the second failed in the encoder.
TEST_F(AudioEngine, OggTagsAndSurroundSoundCarryIntoEveryFormat) {
  make_tone(src() / "song.ogg", 2.0, "-c:a libvorbis -metadata title=Sunrise -metadata artist=Somebody");
  const std::string surround = "ffmpeg -nostdin -v error -y -f lavfi -i sine=f=440:d=2 -af " +
                               quoted("pan=5.1(side)|FL=c0|FR=c0|FC=c0|LFE=c0|SL=c0|SR=c0") + " -c:a ac3 " + quoted((src() / "film.ac3").string());
  ASSERT_EQ(std::system(surround.c_str()), 0) << surround;
  Json items = Json::array();
  for (const char* format : {"mp3", "flac", "m4a-aac", "opus"}) items.push_back(item(src(), out(), "song.ogg", std::string("song.") + format, format));
  for (const char* format : {"opus", "flac"}) items.push_back(item(src(), out(), "film.ac3", std::string("film.") + format, format));
  auto p = start();
  auto result = ok_payload(p->call("run_conversion", {{"conversionItems", items}, {"outputFilePath", out().string()}}));
  EXPECT_EQ(result["summary"]["completedCount"], 6) << result.dump(1);
  // Read back by exiftool, which did not write them.
  std::string files;
  for (const char* format : {"mp3", "flac", "m4a-aac", "opus"}) files += " " + quoted((out() / (std::string("song.") + format)).string());
  Json read = Json::parse(shell("exiftool -j -Title -Artist" + files), nullptr, false);
  ASSERT_TRUE(read.is_array() && read.size() == 4) << read;
  for (const auto& file : read) {
    EXPECT_EQ(file.value("Title", ""), "Sunrise") << file;
    EXPECT_EQ(file.value("Artist", ""), "Somebody") << file;
  }
  EXPECT_EQ(stream_field(out() / "film.opus", "channels"), "6");
  EXPECT_EQ(stream_field(out() / "film.flac", "channel_layout"), "5.1(side)");
}

// 5.1 into a format of two channels at most (MP3, WMA) is mixed down to stereo, and the review says
// so for those outputs only; formats that hold 5.1 keep it without a word. WMA's encoder refuses more
// than two channels outright, so it is given the stereo mix as MP3 is.
TEST_F(AudioEngine, SurroundIntoATwoChannelFormatIsMixedDownAndTheReviewSaysSo) {
  const std::string surround = "ffmpeg -nostdin -v error -y -f lavfi -i sine=f=440:d=2 -af " +
                               quoted("pan=5.1|FL=c0|FR=c0|FC=c0|LFE=c0|BL=c0|BR=c0") + " -c:a flac " + quoted((src() / "film.flac").string());
  ASSERT_EQ(std::system(surround.c_str()), 0) << surround;
  make_tone(src() / "song.flac", 2.0, "-c:a flac");
  auto p = start();
  Json plan = ok_payload(p->call("prepare_batch", {{"inputFiles", {(src() / "film.flac").string(), (src() / "song.flac").string()}},
                                                  {"inputFormats", {"flac"}}, {"outputPath", out().string()},
                                                  {"outputFormats", {"mp3", "wma", "m4a-aac"}}, {"omitRows", false}}));
  std::map<std::string, std::string> output_of;  // row id → output file name
  for (const auto& r : plan["rows"]) output_of[r["id"]] = fs::path(r["outputFile"].get<std::string>()).filename().string();
  std::map<std::string, std::string> told;
  for (const auto& f : plan["findings"])
    if (f["code"] == "channels-mixed-down") {
      EXPECT_EQ(f["severity"], "warning");
      told[output_of[f.value("rowId", "")]] = f["message"];
    }
  EXPECT_EQ(told, (std::map<std::string, std::string>{
                      {"film.mp3", "film.flac has 6 channels, and MP3 holds at most 2: they are mixed down to stereo."},
                      {"film.wma", "film.flac has 6 channels, and WMA holds at most 2: they are mixed down to stereo."}}));
  auto done = ok_payload(p->call("run_conversion", {{"conversionItems", Json::array()}, {"usePreparedBatch", true}, {"planId", plan["planId"]}}));
  EXPECT_EQ(done["summary"]["completedCount"], 6) << done.dump(1);
  EXPECT_EQ(stream_field(out() / "film.mp3", "channels"), "2");
  EXPECT_EQ(stream_field(out() / "film.wma", "channels"), "2");
  EXPECT_EQ(stream_field(out() / "film.m4a", "channels"), "6");
  EXPECT_EQ(stream_field(out() / "song.mp3", "channels"), "2");
}

// What mutagen (which wrote none of these outputs) reads in a file: its artists and genres, its
// comments and lyrics by the format's own fields, the user-defined text fields, and the cover's bytes.
Json read_by_mutagen(const fs::path& file) {
  const std::string script =
      "import sys, json, base64, hashlib, mutagen\n"
      "from mutagen.flac import Picture\n"
      "f = mutagen.File(sys.argv[1]); t = f.tags; out = {}\n"
      "sha = lambda b: hashlib.sha256(b).hexdigest()\n"
      "if hasattr(t, 'getall'):\n"
      "    out['version'] = f.tags.version[1]\n"
      "    out['artist'] = [s for fr in t.getall('TPE1') for s in fr.text]\n"
      "    out['genre'] = [s for fr in t.getall('TCON') for s in fr.text]\n"
      "    out['comment'] = [s for fr in t.getall('COMM') for s in fr.text]\n"
      "    out['lyrics'] = [fr.text for fr in t.getall('USLT')]\n"
      "    out['other'] = sorted(fr.desc for fr in t.getall('TXXX'))\n"
      "    out['cover'] = [sha(fr.data) for fr in t.getall('APIC')]\n"
      "elif sys.argv[1].endswith('.m4a'):\n"
      "    g = lambda k: [str(v) for v in t.get(k, [])]\n"
      "    out.update(artist=g('\u00a9ART'), genre=g('\u00a9gen'), comment=g('\u00a9cmt'), lyrics=g('\u00a9lyr'))\n"
      "    out['other'] = sorted(k for k in t.keys() if k.startswith('----'))\n"
      "    out['cover'] = [sha(bytes(c)) for c in t.get('covr', [])]\n"
      "else:\n"
      "    g = lambda k: t.get(k, []) if t is not None else []\n"
      "    out.update(artist=g('artist'), genre=g('genre'), comment=g('comment'), lyrics=g('lyrics'))\n"
      "    out['other'] = []\n"
      "    pics = f.pictures if hasattr(f, 'pictures') else [Picture(base64.b64decode(b)) for b in g('metadata_block_picture')]\n"
      "    out['cover'] = [sha(p.data) for p in pics]\n"
      "print(json.dumps(out))\n";
  return Json::parse(shell("/usr/bin/python3 -c " + quoted(script) + " " + quoted(file.string())), nullptr, false);
}

// Several artists and genres, a comment, lyrics and a cover of a FLAC and of an ID3v2.4 MP3 (tagged by
// metaflac and mutagen) reach every output format: several values as several fields, comments and
// lyrics in each format's own fields (not as user-defined texts), the cover in Opus and Vorbis too.
TEST_F(AudioEngine, SeveralValuesCommentsLyricsAndTheCoverReachEveryOutputInTheirOwnFields) {
  const fs::path cover = dir_.path() / "cover.jpg";
  ASSERT_EQ(std::system(("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=s=600x600 -frames:v 1 -q:v 2 " + quoted(cover.string())).c_str()), 0);
  const std::string cover_sha = shell("sha256sum " + quoted(cover.string())).substr(0, 64);
  make_tone(src() / "song.flac", 2.0, "-c:a flac");
  const std::string flac_tags = "metaflac --set-tag='ARTIST=Ann Ice' --set-tag='ARTIST=Bob Snow' --set-tag=GENRE=Folk --set-tag=GENRE=Jazz "
                                "--set-tag='COMMENT=A fine take' --set-tag='LYRICS=Erste Zeile' --import-picture-from=" + quoted(cover.string()) +
                                " " + quoted((src() / "song.flac").string());
  ASSERT_EQ(std::system(flac_tags.c_str()), 0);
  make_tone(src() / "tune.mp3", 2.0, "-c:a libmp3lame -id3v2_version 0 -write_id3v1 0");
  const std::string id3 =
      "import sys\nfrom mutagen.id3 import ID3, TPE1, TCON, COMM, USLT, APIC\nt = ID3()\n"
      "t.add(TPE1(encoding=1, text=['Ann Ice', 'Bob Snow'])); t.add(TCON(encoding=1, text=['Folk', 'Jazz']))\n"
      "t.add(COMM(encoding=1, lang='eng', desc='', text=['A fine take'])); t.add(USLT(encoding=1, lang='deu', desc='', text='Erste Zeile'))\n"
      "t.add(APIC(encoding=0, mime='image/jpeg', type=3, desc='', data=open(sys.argv[2], 'rb').read()))\n"
      "t.save(sys.argv[1], v2_version=4)\n";
  ASSERT_EQ(std::system(("/usr/bin/python3 -c " + quoted(id3) + " " + quoted((src() / "tune.mp3").string()) + " " + quoted(cover.string())).c_str()), 0);
  ASSERT_EQ(read_by_mutagen(src() / "tune.mp3")["artist"], Json({"Ann Ice", "Bob Snow"})) << "the fixture holds two artists";

  const std::vector<std::pair<std::string, std::string>> outputs = {{"mp3", ".mp3"}, {"m4a-aac", ".m4a"}, {"opus", ".opus"}, {"ogg-vorbis", ".ogg"}, {"flac", ".flac"}};
  Json items = Json::array();
  for (const std::string source : {"song.flac", "tune.mp3"})
    for (const auto& [format, ext] : outputs)
      if (fs::path(source).extension() != ext) items.push_back(item(src(), out(), source, fs::path(source).stem().string() + "-" + format + ext, format));
  auto p = start();
  auto result = ok_payload(p->call("run_conversion", {{"conversionItems", items}, {"outputFilePath", out().string()}}, std::chrono::seconds(120)));
  EXPECT_EQ(result["summary"]["completedCount"], items.size()) << result.dump(1);
  for (const auto& it : items) {
    const fs::path file = it["outputFile"].get<std::string>();
    Json got = read_by_mutagen(file);
    ASSERT_TRUE(got.is_object()) << file;
    EXPECT_EQ(got["artist"], Json({"Ann Ice", "Bob Snow"})) << file << got;
    EXPECT_EQ(got["genre"], Json({"Folk", "Jazz"})) << file << got;
    EXPECT_EQ(got["comment"], Json({"A fine take"})) << file << got;
    EXPECT_EQ(got["lyrics"], Json({"Erste Zeile"})) << file << got;
    EXPECT_EQ(got["other"], Json::array()) << file << got;
    EXPECT_EQ(got["cover"], Json({cover_sha})) << file;
    if (file.extension() == ".mp3") EXPECT_EQ(got["version"], 4) << "several values need ID3v2.4";
  }
  // ffprobe, a second reader, sees the Opus file's cover as its picture.
  EXPECT_EQ(probe((out() / "song-opus.opus").string())["streams"].size(), 2u);
}

// Track 12 of 16 on disc 1 of 2, held apart in a FLAC's Vorbis comments (TRACKTOTAL, DISCTOTAL) or as
// pairs in an MP3's TRCK and TPOS, is the pair of each output's own fields: an M4A's trkn and disk
// atoms, an MP3's TRCK "12/16" and TPOS "1/2", with no user-defined TRACKTOTAL or DISCTOTAL beside
// them; a WAV's ID3v2 chunk the same as an MP3's. Read back by mutagen and by ffprobe, neither of which
// wrote the outputs.
TEST_F(AudioEngine, TrackAndDiscTotalsReachEachOutputInItsOwnFields) {
  make_tone(src() / "song.flac", 1.0, "-c:a flac");
  ASSERT_EQ(std::system(("metaflac --remove-all-tags --set-tag=TITLE=Twelve --set-tag=TRACKNUMBER=12 --set-tag=TRACKTOTAL=16 "
                         "--set-tag=DISCNUMBER=1 --set-tag=DISCTOTAL=2 " + quoted((src() / "song.flac").string())).c_str()), 0);
  make_tone(src() / "tune.mp3", 1.0, "-c:a libmp3lame -id3v2_version 0 -write_id3v1 0");
  const std::string id3 = "import sys\nfrom mutagen.id3 import ID3, TIT2, TRCK, TPOS\nt = ID3()\n"
                          "t.add(TIT2(encoding=1, text=['Twelve'])); t.add(TRCK(encoding=1, text=['12/16'])); t.add(TPOS(encoding=1, text=['1/2']))\n"
                          "t.save(sys.argv[1], v2_version=4)\n";
  ASSERT_EQ(std::system(("/usr/bin/python3 -c " + quoted(id3) + " " + quoted((src() / "tune.mp3").string())).c_str()), 0);
  Json items = {item(src(), out(), "song.flac", "song.mp3", "mp3"), item(src(), out(), "song.flac", "song.m4a", "m4a-aac"),
                item(src(), out(), "tune.mp3", "tune.m4a", "m4a-aac"), item(src(), out(), "song.flac", "song.wav", "wav")};
  auto p = start();
  auto result = ok_payload(p->call("run_conversion", {{"conversionItems", items}, {"outputFilePath", out().string()}}));
  ASSERT_EQ(result["summary"]["completedCount"], items.size()) << result.dump(1);

  const std::string script =
      "import sys, json, mutagen\n"
      "t = mutagen.File(sys.argv[1]).tags; out = {}\n"
      "if hasattr(t, 'getall'):\n"
      "    out['track'] = [s for fr in t.getall('TRCK') for s in fr.text]\n"
      "    out['disc'] = [s for fr in t.getall('TPOS') for s in fr.text]\n"
      "    out['other'] = sorted(fr.desc for fr in t.getall('TXXX'))\n"
      "else:\n"
      "    out['track'] = ['%d/%d' % p for p in t.get('trkn', [])]\n"
      "    out['disc'] = ['%d/%d' % p for p in t.get('disk', [])]\n"
      "    out['other'] = sorted(k for k in t.keys() if k.startswith('----'))\n"
      "print(json.dumps(out))\n";
  for (const char* name : {"song.mp3", "song.m4a", "tune.m4a", "song.wav"}) {
    const fs::path file = out() / name;
    Json got = Json::parse(shell("/usr/bin/python3 -c " + quoted(script) + " " + quoted(file.string())), nullptr, false);
    ASSERT_TRUE(got.is_object()) << file;
    EXPECT_EQ(got["track"], Json({"12/16"})) << file << got;
    EXPECT_EQ(got["disc"], Json({"1/2"})) << file << got;
    EXPECT_EQ(got["other"], Json::array()) << file << got;
    if (file.extension() == ".wav") continue;  // ffprobe reads a WAV's INFO list, not its ID3v2 chunk
    Json tags = probe(file.string())["format"].value("tags", Json::object());
    EXPECT_EQ(tags.value("track", ""), "12/16") << file << tags;
    EXPECT_EQ(tags.value("disc", ""), "1/2") << file << tags;
  }
}

TEST_F(AudioEngine, AFailedCheckQuarantinesTheOutputAndBadInputsFailTheirRowOnly) {
  // A constant-bitrate MP3 whose middle half was wiped: its size promises four seconds, two decode.
  make_tone(src() / "short.mp3", 4.0, "-c:a libmp3lame -b:a 128k -write_xing 0");
  {
    std::fstream f(src() / "short.mp3", std::ios::in | std::ios::out | std::ios::binary);
    auto size = static_cast<std::size_t>(fs::file_size(src() / "short.mp3"));
    f.seekp(static_cast<std::streamoff>(size / 4));
    std::string zeros(size / 2, '\0');
    f.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
  }
  make_tone(src() / "good.wav", 1.0);
  std::ofstream(src() / "broken.mp3") << std::string(4096, 'x');
  std::ofstream(src() / "zero.wav").close();
  std::string odd = (src() / "new\nline.wav").string();
  make_tone(odd, 1.0);
  auto p = start();
  auto item = [&](const fs::path& in, const std::string& name) {
    return Json{{"inputFile", in.string()}, {"outputFile", (out() / name).string()}, {"outputFormat", "flac"}};
  };
  Json items = {item(src() / "short.mp3", "short.flac"), item(src() / "good.wav", "good.flac"), item(src() / "broken.mp3", "broken.flac"),
                item(src() / "zero.wav", "zero.flac"), item(src() / "missing.wav", "missing.flac"), item(odd, "odd.flac")};
  auto result = ok_payload(p->call("run_conversion", {{"conversionItems", items}, {"outputFilePath", out().string()}}));
  EXPECT_EQ(result["summary"]["completedCount"], 2) << result.dump(1);
  EXPECT_EQ(result["summary"]["failedCount"], 4);
  Json short_row;
  for (const auto& r : result["rows"]) {
    if (r["inputFile"] == (src() / "short.mp3").string()) short_row = r;
    if (r["status"] == "failed") EXPECT_FALSE(r.value("detail", "").empty()) << r.dump();
  }
  ASSERT_TRUE(short_row.is_object());
  EXPECT_EQ(short_row["status"], "failed");
  EXPECT_EQ(short_row["detail"].get<std::string>().rfind("This file is damaged or incomplete: only ", 0), 0u) << short_row.dump();
  EXPECT_EQ(short_row["technicalDetail"].get<std::string>().rfind("Output rejected by validation gate:", 0), 0u) << short_row.dump();
  bool length_failed = false;
  for (const auto& c : short_row["validation"]["checks"]) length_failed |= c["name"] == "duration-within-tolerance" && c["ok"] == false;
  EXPECT_TRUE(length_failed);
  EXPECT_FALSE(fs::exists(out() / "short.flac"));
  std::string kept = short_row.value("quarantinedOutputFile", "");
  ASSERT_TRUE(fs::exists(kept)) << short_row.dump();

  // Restoring moves the kept file to its name and the job's row becomes completed.
  auto refused = p->call("restore_quarantined_output", {{"quarantinedOutputFile", (src() / "good.wav").string()},
                                                         {"outputFile", (out() / "stolen.wav").string()}, {"rowId", "x"}});
  EXPECT_EQ(refused.value("ok", true), false);
  EXPECT_TRUE(fs::exists(src() / "good.wav"));
  auto restored = ok_payload(p->call("restore_quarantined_output", {{"quarantinedOutputFile", kept}, {"outputFile", (out() / "short.flac").string()},
                                                                     {"jobId", result["jobId"]}, {"rowId", short_row["id"]}}));
  EXPECT_EQ(restored["outputFile"], (out() / "short.flac").string());
  EXPECT_TRUE(fs::exists(out() / "short.flac"));
  auto window = ok_payload(p->call("get_conversion_result_window", {{"resultId", result["resultId"]}, {"offset", 0}, {"limit", 500}}));
  int completed = 0;
  for (const auto& r : window["rows"]) completed += r["status"] == "completed" ? 1 : 0;
  EXPECT_EQ(completed, 3);
  // The engine lives on.
  EXPECT_EQ(p->call("list_soundfonts", Json::object()).value("ok", false), true);
}

TEST_F(AudioEngine, PauseStopsTheWorkResumeFinishesItAndCancelAnswersCancelled) {
  Json items = Json::array();
  for (int i = 0; i < 3; ++i) {
    std::string name = "long" + std::to_string(i) + ".wav";
    make_tone(src() / name, 20.0);
    items.push_back({{"inputFile", (src() / name).string()}, {"outputFile", (out() / ("long" + std::to_string(i) + ".opus")).string()},
                     {"outputFormat", "opus"}, {"loudnessNormalize", "streaming"}, {"loudnessTargetLufs", -14}});
  }
  auto p = start();
  // One slot: the smallest CPU share.
  ASSERT_TRUE(p->send("run", "run_conversion", {{"conversionItems", items}, {"outputFilePath", out().string()}, {"convertWorkerCpuPercent", 1}}));
  auto busy = p->wait_for([](const Json& j) {
    return j.value("event", "") == "worker-stats" && j["payload"]["slots"].size() == 1 && j["payload"]["slots"][0]["pid"].is_number();
  });
  ASSERT_TRUE(busy.is_object());
  pid_t pid = busy["payload"]["slots"][0]["pid"];
  EXPECT_EQ(p->call("run_conversion", {{"conversionItems", items}})["error"],
            "An audio conversion is already running. Wait for it to finish or cancel it before starting another.");
  ASSERT_EQ(ok_payload(p->call("pause_conversion", Json::object()))["paused"], true);
  // The slot names the encoder's process, or the engine's thread that converts in process: then that
  // thread's own time is read (the process's would count every other thread of the engine).
  std::string stat = "/proc/" + std::to_string(pid) + "/stat";
  {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
      if (line.rfind("Tgid:", 0) == 0 && std::stol(line.substr(5)) != pid)
        stat = "/proc/" + std::to_string(std::stol(line.substr(5))) + "/task/" + std::to_string(pid) + "/stat";
  }
  auto cpu = [&] {
    std::ifstream in(stat);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text.rfind(')') == std::string::npos) {
      ADD_FAILURE() << "the paused encoder " << pid << " is gone";
      return 0LL;
    }
    std::istringstream rest(text.substr(text.rfind(')') + 2));
    std::string f;
    long long ticks = 0;
    for (int i = 3; i <= 15 && rest >> f; ++i)
      if (i >= 14) ticks += std::stoll(f);
    return ticks;
  };
  // The work stops at its next step (a packet, a frame); on a loaded machine a step can take a while,
  // so the encoder is given until it has stood still once, then must stay still.
  long long held = cpu();
  for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(300ms);
    long long now = cpu();
    if (now == held) break;
    held = now;
  }
  std::this_thread::sleep_for(700ms);
  EXPECT_LE(cpu() - held, 1) << "the paused encoder kept using the processor";
  EXPECT_TRUE(p->response("run", 1ms).is_null()) << "the run went on to its end while paused";
  ASSERT_EQ(ok_payload(p->call("resume_conversion", Json::object()))["resumed"], true);
  auto result = ok_payload(p->response("run", 120s));
  EXPECT_EQ(result["summary"]["completedCount"], 3) << result.dump(1);
  EXPECT_EQ(result["cancelled"], false);

  fs::remove_all(out());
  ASSERT_TRUE(p->send("run2", "run_conversion", {{"conversionItems", items}, {"outputFilePath", out().string()}, {"convertWorkerCpuPercent", 1}}));
  ASSERT_TRUE(p->wait_for([](const Json& j) { return j.value("event", "") == "worker-stats" && j["payload"]["activeWorkerCount"] == 1; }).is_object());
  EXPECT_EQ(ok_payload(p->call("cancel_conversion", {{"reason", "user-cancel"}}))["cancelled"], true);
  auto cancelled = ok_payload(p->response("run2", 30s));
  EXPECT_EQ(cancelled["cancelled"], true);
  EXPECT_EQ(cancelled["interruptedReason"], "cancel");
  EXPECT_EQ(cancelled["summary"]["completedCount"].get<int>() + cancelled["summary"]["skippedCount"].get<int>(), 3);
  // What the cancel left undone is counted as not started, so that the page can offer to resume it.
  EXPECT_EQ(cancelled["summary"]["notStartedCount"], cancelled["summary"]["skippedCount"]) << cancelled.dump(1);
  EXPECT_GT(cancelled["summary"]["notStartedCount"].get<int>(), 0) << cancelled.dump(1);
  if (fs::exists(out())) EXPECT_LT(finished_files(out()).size(), 3u);
}

TEST_F(AudioEngine, AKilledRunLeavesNoHalfFileAndItsJobIsRetriedAfterARestart) {
  pid_t killed = -1;
  Json items = Json::array();
  for (int i = 0; i < 6; ++i) {
    std::string name = "t" + std::to_string(i) + ".wav";
    // The last source's name is not UTF-8: the job record keeps its bytes for the retry.
    const bool latin1 = i == 5;
    make_tone(latin1 ? test_support::latin1_path(src(), "wav") : src() / name, 20.0);
    items.push_back({{"inputFile", latin1 ? test_support::latin1_token(src(), "wav") : (src() / name).string()},
                     {"outputFile", (out() / ("t" + std::to_string(i) + ".mp3")).string()}, {"outputFormat", "mp3"}, {"trimSilence", "edges"}});
  }
  {
    auto p = start();
    ASSERT_TRUE(p->send("run", "run_conversion", {{"conversionItems", items}, {"outputFilePath", out().string()}, {"convertWorkerCpuPercent", 1}}));
    // One file at a time, killed as soon as the first is done: the kill lands with files still to
    // convert however many cores the machine has and however fast they are.
    ASSERT_TRUE(p->wait_for([](const Json& j) { return j.value("event", "") == "conversion-progress" && j["payload"]["completed"] >= 1; }, 60s).is_object());
    killed = p->child().pid();
    ::kill(killed, SIGKILL);
    p->close_and_wait(5s);
  }
  std::this_thread::sleep_for(200ms);  // its ffmpeg children die with it
  auto done = finished_files(out());
  EXPECT_LT(done.size(), 6u);
  // What the kill left (it may land between two files): one stands in for it.
  std::ofstream(out() / (".t5.part-" + std::to_string(killed) + "-0123456789abcdef.mp3")) << "half an output";
  // On a busy machine another process may have taken the killed engine's id by the next start: here
  // this test's own process stands for it, and the job names it as its engine.
  {
    fs::path record;
    for (const auto& e : fs::recursive_directory_iterator(dir_.path() / "data"))
      if (e.path().extension() == ".json" && e.path().parent_path().filename() == "jobs") record = e.path();
    ASSERT_FALSE(record.empty());
    Json job = Json::parse(test_support::bytes_of(record));
    EXPECT_EQ(job.value("pid", 0), killed);
    job["pid"] = ::getpid();
    std::ofstream(record, std::ios::trunc) << job.dump();
    std::ofstream(out() / (".t4.part-" + std::to_string(::getpid()) + "-fedcba9876543210.mp3")) << "half an output";
  }
  for (const auto& f : done) EXPECT_NEAR(seconds(probe(f.string())), 20.0, 0.1) << f << " is under its final name but not whole";

  auto p = start();
  auto listed = ok_payload(p->call("list_jobs", Json::object()));
  ASSERT_EQ(listed["jobs"].size(), 1u) << listed.dump();
  EXPECT_EQ(listed["jobs"][0]["state"], "interrupted");
  std::string job = listed["jobs"][0]["jobId"];
  auto retried = ok_payload(p->call("retry_failed_job", {{"jobId", job}, {"attemptId", "r1"}, {"scope", "all-incomplete"}, {"savePlayableValidationFailures", false}}));
  EXPECT_EQ(retried["summary"]["completedCount"], 6) << retried.dump(1);
  EXPECT_EQ(finished_files(out()).size(), 6u);
  // The killed engine's temporary files are gone.
  EXPECT_EQ(test_support::pending_names(out()), std::vector<std::string>{});
  EXPECT_EQ(p->call("retry_failed_job", {{"jobId", "../../etc/passwd"}, {"scope", "failed"}}).value("ok", true), false);
  EXPECT_EQ(ok_payload(p->call("delete_job", {{"jobId", job}}))["deleted"], true);
  EXPECT_TRUE(ok_payload(p->call("list_jobs", Json::object()))["jobs"].empty());
}

TEST_F(AudioEngine, OutputsAreWrittenIntoFilesOfTheirOwnWhateverLinksStandInTheFolderAndOddNamesConvert) {
  fs::path victim = dir_.path() / "victim.txt";
  std::ofstream(victim) << "precious";
  make_tone(src() / "a.wav", 0.5);
  make_tone(test_support::latin1_path(src(), "wav").string(), 0.5);
  std::string long_stem(246, 'n');  // a 250-byte output name: its temporary name must stay under 255 bytes
  auto p = start();
  fs::path linked = out() / "a.mp3", long_name = out() / (long_stem + ".mp3");
  test_support::plant_links(linked, p->child().pid(), victim);
  Json items = Json::array();
  for (const auto& o : {linked, long_name})
    items.push_back({{"inputFile", (src() / "a.wav").string()}, {"outputFile", o.string()}, {"outputFormat", "mp3"}});
  // A name that is not UTF-8 is listed as its token and converts under it, both ways.
  auto scan = ok_payload(p->call("scan_files", {{"inputPath", src().string()}, {"inputFormats", {"wav"}}}));
  EXPECT_NE(scan.dump().find(test_support::latin1_token(src(), "wav")), std::string::npos) << scan.dump();
  items.push_back({{"inputFile", test_support::latin1_token(src(), "wav")}, {"outputFile", test_support::latin1_token(out(), "mp3")}, {"outputFormat", "mp3"}});
  auto result = ok_payload(p->call("run_conversion", {{"conversionItems", items}, {"outputFilePath", out().string()}}));
  EXPECT_EQ(result["summary"]["completedCount"], 3) << result.dump(1);
  EXPECT_EQ(result["rows"][2]["outputFile"], test_support::latin1_token(out(), "mp3"));
  EXPECT_TRUE(test_support::bytes_of(victim) == "precious") << "the link's target was written";
  for (const auto& o : {linked, long_name, test_support::latin1_path(out(), "mp3")}) {
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(o))) << o;
    EXPECT_NEAR(seconds(probe(o.string())), 0.5, 0.1) << o;
  }
}

TEST_F(AudioEngine, APreviewIsEncodedInAPrivateFolderAndToolAsksAreAnsweredSafely) {
  make_tone(src() / "song.flac", 12.0, "-metadata LOOPSTART=4410 -metadata title=Song");
  make_tone(src() / "plain.wav", 1.0);
  auto p = start();
  auto preview = ok_payload(p->call("preview_conversion", {{"item", {{"inputFile", (src() / "song.flac").string()}, {"outputFile", (out() / "song.mp3").string()},
                                                                      {"outputFormat", "mp3"}, {"outputQuality", 6}}},
                                                             {"includeAudio", true}, {"audioDurationSeconds", 3}}));
  ASSERT_EQ(preview["result"]["status"], "completed") << preview.dump();
  std::string sample = preview["outputFile"];
  EXPECT_NE(sample.find("vorn-audio-preview-"), std::string::npos) << sample;
  EXPECT_FALSE(fs::path(sample).parent_path() == out() || fs::path(sample).parent_path() == src());
  EXPECT_NEAR(seconds(probe(sample)), 3.0, 0.1);
  EXPECT_TRUE(fs::is_empty(out()));
  EXPECT_EQ(preview["audio"]["mimeType"], "audio/mpeg");
  EXPECT_GT(preview["audio"]["base64"].get<std::string>().size(), 1000u);
  EXPECT_NEAR(preview["result"]["validation"]["sourceDurationSec"].get<double>(), 12.0, 0.1);
  // A player is told the sample's own type: a FLAC or an M4A sample is no Ogg file.
  for (const auto& [format, mime] : {std::pair{"flac", "audio/flac"}, {"m4a-aac", "audio/mp4"}, {"ogg-vorbis", "audio/ogg"}, {"wav", "audio/wav"}}) {
    auto other = ok_payload(p->call("preview_conversion", {{"item", {{"inputFile", (src() / "plain.wav").string()}, {"outputFile", (out() / "plain.x").string()}, {"outputFormat", format}}},
                                                           {"includeAudio", true}}));
    EXPECT_EQ(other["audio"]["mimeType"], mime) << format << " " << other.dump().substr(0, 300);
  }

  auto stretch = ok_payload(p->call("read_audio_preview", {{"path", (src() / "song.flac").string()}, {"atSeconds", 2}, {"durationSeconds", 3}}));
  EXPECT_EQ(stretch["mimeType"], "audio/mpeg");
  EXPECT_FALSE(stretch["base64"].get<std::string>().empty());

  // Loop points come with the tags: LOOPLENGTH, or LOOPEND as the sample after the loop; a start alone
  // (or a length that is not a whole number) gives the flag without points.
  make_tone(src() / "looped.ogg", 1.0, "-metadata LOOPSTART=4410 -metadata LOOPLENGTH=22050");
  make_tone(src() / "ended.flac", 1.0, "-metadata loop_start=100 -metadata LOOP-END=1100");
  make_tone(src() / "odd.flac", 1.0, "-metadata LOOPSTART=10 -metadata LOOPLENGTH=-5");
  auto loops = ok_payload(p->call("probe_loop_tags", {{"inputFiles", {(src() / "song.flac").string(), (src() / "plain.wav").string(),
                                                                      (src() / "looped.ogg").string(), (src() / "ended.flac").string(),
                                                                      (src() / "odd.flac").string()}}}));
  EXPECT_EQ(loops["results"][0]["sourceHasLoopTags"], true);
  EXPECT_FALSE(loops["results"][0].contains("loopStart"));
  EXPECT_EQ(loops["results"][1]["sourceHasLoopTags"], false);
  EXPECT_EQ(loops["results"][2]["loopStart"], 4410);
  EXPECT_EQ(loops["results"][2]["loopLength"], 22050);
  EXPECT_GT(loops["results"][2]["sampleRateHz"].get<long long>(), 0);
  EXPECT_EQ(loops["results"][3]["loopStart"], 100);
  EXPECT_EQ(loops["results"][3]["loopLength"], 1000);
  EXPECT_EQ(loops["results"][4]["sourceHasLoopTags"], true);
  EXPECT_FALSE(loops["results"][4].contains("loopLength"));

  auto install = ok_payload(p->call("install_tool_from_downloads", {{"tool", "fluidsynth"}}));
  EXPECT_NE(install["message"].get<std::string>().find("package fluidsynth"), std::string::npos);
  EXPECT_TRUE(install["preflight"].contains("binaries"));
  EXPECT_NE(p->call("download_and_install_fluidsynth", Json::object()).value("error", "").find("Windows only"), std::string::npos);

  // The soundfont download: no address set, an address that is not https, and an https one that
  // cannot be reached each answer a sentence and install nothing.
  auto soundfont = [&] { return p->call("download_and_install_soundfont", {{"catalogId", "fluidr3-gm"}}).value("error", ""); };
  EXPECT_NE(soundfont().find("fluid-soundfont-gm"), std::string::npos);
  fs::path sources = dir_.path() / "data" / "vorn-test" / "audio" / "soundfont-sources.json";
  fs::create_directories(sources.parent_path());
  const std::string pin(64, 'a');
  const std::pair<std::string, std::string> addresses[] = {{"http://127.0.0.1:1/FluidR3_GM.sf2", "https://"},
                                                           {"file:///usr/share/sounds/sf2/FluidR3_GM.sf2", "https://"},
                                                           {"https://127.0.0.1:1/FluidR3_GM.sf2", "Nothing was installed"}};
  for (const auto& [url, expected] : addresses) {
    std::ofstream(sources) << Json{{"fluidr3-gm", {{"url", url}, {"sha256", pin}}}}.dump();
    EXPECT_NE(soundfont().find(expected), std::string::npos) << url;
  }
  EXPECT_FALSE(fs::exists(dir_.path() / "data" / "vorn-test" / "soundfonts" / "FluidR3_GM.sf2"));
  EXPECT_NE(p->call("download_and_install_soundfont", {{"catalogId", "other"}}).value("error", "").find("catalogId"), std::string::npos);
}

TEST_F(AudioEngine, NamedPresetsAreSavedReplacedByNameKeptAcrossRunsAndDeleted) {
  {
    auto p = start();
    EXPECT_TRUE(ok_payload(p->call("list_saved_presets", Json::object()))["presets"].empty());
    ok_payload(p->call("save_preset", {{"name", " Phone MP3 "}, {"outputFormat", "mp3"}, {"settings", {{"dedupeInputs", true}}}}));
    ok_payload(p->call("save_preset", {{"name", "Archive"}, {"outputFormat", "flac"}, {"settings", Json::object()}}));
    ok_payload(p->call("save_preset", {{"name", "phone mp3"}, {"outputFormat", "mp3"}, {"settings", {{"dedupeInputs", false}}}}));
    const std::pair<Json, std::string> refusals[] = {
        {{{"name", "  "}, {"outputFormat", "mp3"}, {"settings", Json::object()}}, "Invalid payload: \"name\" must be a name of 1 to 120 characters."},
        {{{"name", "X"}, {"outputFormat", "tape"}, {"settings", Json::object()}}, "Invalid payload: \"outputFormat\" must be an output format."},
        {{{"name", "X"}, {"outputFormat", "mp3"}, {"settings", "all"}}, "Invalid payload: \"settings\" must be an object."},
    };
    for (const auto& [payload, error] : refusals) EXPECT_EQ(p->call("save_preset", payload)["error"], error);
  }
  auto p = start();
  auto listed = ok_payload(p->call("list_saved_presets", Json::object()));
  ASSERT_EQ(listed["presets"].size(), 2u) << listed.dump();
  EXPECT_EQ(listed["presets"][0]["name"], "Archive");
  EXPECT_EQ(listed["presets"][1]["name"], "phone mp3");
  EXPECT_EQ(listed["presets"][1]["settings"]["dedupeInputs"], false);
  EXPECT_TRUE(fs::exists(listed["storagePath"].get<std::string>()));
  ok_payload(p->call("delete_preset", {{"id", listed["presets"][0]["id"]}}));
  EXPECT_EQ(ok_payload(p->call("list_saved_presets", Json::object()))["presets"].size(), 1u);
  EXPECT_EQ(p->call("delete_preset", {{"id", "np-none"}}).value("ok", true), false);
}

TEST_F(AudioEngine, AMidiFileIsRenderedThroughTheSoundfontIntoAnAudibleOutput) {
  // Two notes of one second each at 120 beats a minute (480 ticks a beat), then the end of the track.
  const unsigned char track[] = {0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20, 0x00, 0xC0, 0x00, 0x00, 0x90, 0x3C, 0x64,
                                 0x87, 0x40, 0x80, 0x3C, 0x00, 0x00, 0x90, 0x43, 0x64, 0x87, 0x40, 0x80, 0x43, 0x00,
                                 0x00, 0xFF, 0x2F, 0x00};
  const unsigned char header[] = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1, 0x01, 0xE0, 'M', 'T', 'r', 'k', 0, 0, 0, sizeof track};
  {
    std::ofstream mid(src() / "tune.mid", std::ios::binary);
    mid.write(reinterpret_cast<const char*>(header), sizeof header);
    mid.write(reinterpret_cast<const char*>(track), sizeof track);
  }
  auto p = start();
  auto fonts = ok_payload(p->call("list_soundfonts", Json::object()));
  ASSERT_FALSE(fonts["bundled"].empty()) << "the General MIDI soundfont is not installed (scripts/deps.sh)";
  Json item = {{"inputFile", (src() / "tune.mid").string()}, {"outputFile", (out() / "tune.mp3").string()}, {"outputFormat", "mp3"},
               {"outputQuality", 6}, {"midi", {{"soundfontPath", fonts["bundled"][0]["path"]}, {"gain", 0.5}}}};
  // FluidSynth loads the whole General MIDI soundfont for each render: seconds each on a loaded machine.
  const auto render = 120s;
  auto result = ok_payload(p->call("run_conversion", {{"conversionItems", {item}}, {"outputFilePath", out().string()}}, render));
  ASSERT_EQ(result["summary"]["completedCount"], 1) << result.dump(1);
  Json pr = probe((out() / "tune.mp3").string());
  ASSERT_TRUE(pr.is_object());
  EXPECT_EQ(pr["streams"][0]["codec_name"], "mp3");
  EXPECT_GT(seconds(pr), 1.9);
  EXPECT_LT(seconds(pr), 5.0);  // the notes and their release, not an endless render
  std::string volume = shell("ffmpeg -nostdin -hide_banner -i " + quoted((out() / "tune.mp3").string()) +
                             " -af volumedetect -f null - 2>&1 | grep max_volume");
  EXPECT_GT(std::stod(volume.substr(volume.find(':') + 1)), -40.0) << volume;  // sound, not silence
  // A missing or damaged soundfont (FluidSynth would render silence and end well) fails the row.
  std::ofstream(src() / "junk.sf2") << "not a soundfont";
  for (const char* font : {"missing.sf2", "junk.sf2"}) {
    item["midi"]["soundfontPath"] = (src() / font).string();
    item["outputFile"] = (out() / (std::string(font) + ".mp3")).string();
    auto failed = ok_payload(p->call("run_conversion", {{"conversionItems", {item}}, {"outputFilePath", out().string()}}, render));
    ASSERT_EQ(failed["summary"]["failedCount"], 1) << failed.dump(1);
    EXPECT_NE(failed["rows"][0]["detail"].get<std::string>().find("not a SoundFont"), std::string::npos);
    EXPECT_FALSE(fs::exists(out() / (std::string(font) + ".mp3")));
  }
  // Hearing it before converting: the sample and the player's playable copy are rendered the same way,
  // and the private render is gone afterwards (an engine of its own, with its temporary files here).
  fs::create_directories(dir_.path() / "tmp");
  p = std::make_unique<test_support::SidecarProcess>(
      "vorn-audio-sidecar", std::vector<std::string>{"--gui"},
      std::vector<std::pair<std::string, std::string>>{{"XDG_DATA_HOME", (dir_.path() / "data").string()}, {"VORN_APP_DATA_NAMESPACE", "Vorn-Test"}, {"TMPDIR", (dir_.path() / "tmp").string()}});
  ASSERT_TRUE(p->ok());
  std::string tune = (src() / "tune.mid").string();
  auto sample = ok_payload(p->call("preview_conversion", {{"item", {{"inputFile", tune}, {"outputFormat", "ogg-vorbis"}, {"midi", {{"gain", 0.5}}}}},
                                                          {"includeAudio", true}, {"audioDurationSeconds", 1}}, render));
  ASSERT_EQ(sample["result"]["status"], "completed") << sample.dump(1);
  EXPECT_FALSE(sample["audio"]["base64"].get<std::string>().empty());
  auto copy = ok_payload(p->call("read_audio_preview", {{"path", tune}, {"durationSeconds", 1}}, render));
  EXPECT_EQ(copy["mimeType"], "audio/mpeg");
  EXPECT_GT(copy["base64"].get<std::string>().size(), 1000u);
  auto refused = p->call("preview_conversion", {{"item", {{"inputFile", tune}, {"outputFormat", "mp3"}, {"midi", {{"soundfontPath", (src() / "junk.sf2").string()}}}}}}, render);
  EXPECT_NE(ok_payload(refused)["result"]["detail"].get<std::string>().find("not a SoundFont"), std::string::npos);
  for (const auto& e : fs::recursive_directory_iterator(dir_.path()))
    EXPECT_EQ(e.path().filename().string().rfind("midi-", 0), std::string::npos) << e.path();
}

// FluidSynth was given the MIDI file's name after the engine had checked it: a name swapped in between
// was read unchecked. Here FluidSynth, as the engine finds it on its PATH, swaps the name for another
// file itself before it reads what it was given, and notes what it read: the file that was checked.
TEST_F(AudioEngine, FluidSynthReadsTheMidiFileThatWasCheckedWhateverItsNameNamesLater) {
  const std::string tune = (src() / "tune.mid").string(), decoy = (src() / "decoy.mid").string();
  std::ofstream(tune, std::ios::binary) << std::string("MThd\0\0\0\x06\0\0\0\x01\x01\xE0", 14) << "MTrk" << std::string("\0\0\0\x04\0\xFF\x2F\0", 8);
  std::ofstream(decoy, std::ios::binary) << "DECOY, not the file that was checked";
  const fs::path bin = dir_.path() / "bin", noted = dir_.path() / "fluidsynth-read.txt";
  fs::create_directories(bin);
  std::ofstream(bin / "fluidsynth") << "#!/bin/sh\nfor a in \"$@\"; do last=\"$a\"; done\nmv '" << decoy << "' '" << tune << "'\necho \"$last\" > '"
                                    << noted.string() << "'\nhead -c 4 \"$last\" >> '" << noted.string() << "'\nexit 1\n";
  fs::permissions(bin / "fluidsynth", fs::perms::owner_all);
  const std::string path = bin.string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
  test_support::SidecarProcess p("vorn-audio-sidecar", {"--gui"},
                                 {{"XDG_DATA_HOME", (dir_.path() / "data").string()}, {"VORN_APP_DATA_NAMESPACE", "Vorn-Test"}, {"PATH", path}});
  ASSERT_TRUE(p.ok());
  auto fonts = ok_payload(p.call("list_soundfonts", Json::object()));
  ASSERT_FALSE(fonts["bundled"].empty()) << "the General MIDI soundfont is not installed (scripts/deps.sh)";
  Json item = {{"inputFile", tune}, {"outputFile", (out() / "tune.mp3").string()}, {"outputFormat", "mp3"},
               {"midi", {{"soundfontPath", fonts["bundled"][0]["path"]}}}};
  auto result = ok_payload(p.call("run_conversion", {{"conversionItems", {item}}, {"outputFilePath", out().string()}}));
  EXPECT_EQ(result["summary"]["failedCount"], 1) << result.dump(1);
  EXPECT_EQ(test_support::bytes_of(noted), "/dev/fd/4\nMThd");
  EXPECT_EQ(test_support::bytes_of(tune).rfind("DECOY", 0), 0u) << "the name was swapped";
}

// The files people really have: compress on sources it cannot make smaller, lossy sources written to
// lossless formats, and damaged or truncated sources (pink noise compresses as poorly as music does).
TEST_F(AudioEngine, CompressAimsBelowTheSourceAndKeepsTheSourceWhenNothingIsSaved) {
  make_noise(src() / "cbr192.mp3", "-c:a libmp3lame -b:a 192k");
  make_noise(src() / "plain.wav", "-c:a pcm_s16le");
  make_noise(src() / "hires.flac", "-c:a flac -sample_fmt s32", 96000);
  auto p = start();

  // The highest quality (LAME V0) would aim well above 192 kbps; a compress aims below the source.
  Json items = {item(src(), out(), "cbr192.mp3", "cbr192.mp3", "mp3", {{"rateControl", "vbr"}, {"qualityLevel", 10}}),
                item(src(), out(), "plain.wav", "plain.wav", "wav"), item(src(), out(), "hires.flac", "hires.flac", "flac")};
  auto result = ok_payload(p->call("run_conversion", {{"conversionItems", items}, {"outputFilePath", out().string()}, {"compress", true}}));
  auto rows = rows_by_input(result);
  ASSERT_EQ(rows.size(), 3u) << result.dump(1);
  EXPECT_EQ(rows["cbr192.mp3"]["status"], "completed") << rows["cbr192.mp3"].dump();
  const auto mp3_in = fs::file_size(src() / "cbr192.mp3"), mp3_out = fs::file_size(out() / "cbr192.mp3");
  EXPECT_LT(mp3_out, mp3_in);
  EXPECT_LE(std::stoi(stream_field(out() / "cbr192.mp3", "bit_rate")), 160000);
  EXPECT_NE(rows["cbr192.mp3"].value("detail", "").find("% smaller"), std::string::npos) << rows["cbr192.mp3"].dump();
  // PCM cannot be made smaller, and a FLAC at the same level comes out no smaller: both sources stay
  // as they are, copied into the output folder byte for byte, and count no saving.
  for (const char* name : {"plain.wav", "hires.flac"}) {
    EXPECT_EQ(rows[name]["status"], "skipped") << rows[name].dump();
    EXPECT_EQ(rows[name].value("detail", "").rfind("Kept the original, copied into the output folder:", 0), 0u) << rows[name].dump();
    EXPECT_EQ(test_support::bytes_of(out() / name), test_support::bytes_of(src() / name)) << name;
    fs::remove(out() / name);
  }
  EXPECT_EQ(test_support::finished_files(out()).size(), 1u);
  EXPECT_EQ(result["totalBytesIn"], mp3_in);
  EXPECT_EQ(result["totalBytesOut"], mp3_out);

  // A plan made for a compress (each input in its own format) runs by its id under the same rule.
  fs::remove(out() / "cbr192.mp3");
  Json plan = ok_payload(p->call("prepare_batch", {{"inputFiles", {(src() / "cbr192.mp3").string(), (src() / "plain.wav").string()}},
                                                  {"inputFormats", {"mp3", "wav"}}, {"outputPath", out().string()},
                                                  {"outputFormats", {"mp3", "wav"}},
                                                  {"policy", {{"sameAsInput", true}, {"dedupeInputs", false}}}}));
  auto by_plan = ok_payload(p->call("run_conversion", {{"conversionItems", Json::array()}, {"usePreparedBatch", true}, {"planId", plan["planId"]},
                                                      {"preparedBatchRunContext", {{"outputQuality", 10}}}}));
  auto plan_rows = rows_by_input(by_plan);
  EXPECT_EQ(plan_rows["cbr192.mp3"]["status"], "completed") << by_plan.dump(1);
  EXPECT_EQ(plan_rows["plain.wav"]["status"], "skipped");
  EXPECT_LT(fs::file_size(out() / "cbr192.mp3"), mp3_in);
  // Kept as it is, and copied into the output folder byte for byte.
  EXPECT_EQ(test_support::bytes_of(out() / "plain.wav"), test_support::bytes_of(src() / "plain.wav"));
}

// Same-named files of one folder are one recording in two formats only when their lengths agree: an
// Opus and an Ogg Vorbis file of one name but different music and lengths both convert, the second
// under a copy name; a WAV and an MP3 of one recording still convert once, from the WAV.
TEST_F(AudioEngine, SameNamedFilesOfDifferentLengthsAreDifferentRecordings) {
  make_noise(src() / "multi_tags.opus", "-t 3.2 -c:a libopus -b:a 96k");
  make_tone(src() / "multi_tags.ogg", 2.0, "-c:a libvorbis");
  make_tone(src() / "song.wav", 2.0);
  make_tone(src() / "song.mp3", 2.0, "-c:a libmp3lame");
  auto p = start();
  Json plan = ok_payload(p->call("prepare_batch", {{"inputFolders", {src().string()}}, {"inputFormats", {"ogg", "wav", "mp3"}},
                                                  {"outputPath", out().string()}, {"outputFormats", {"flac"}},
                                                  {"policy", {{"dedupeInputs", true}, {"onConflict", "rename"}}}}));
  ASSERT_EQ(plan["droppedInputs"].size(), 1u) << plan["droppedInputs"].dump();
  EXPECT_EQ(plan["droppedInputs"][0]["kept"], (src() / "song.wav").string());
  EXPECT_EQ(plan["droppedInputs"][0]["dropped"], Json::array({(src() / "song.mp3").string()}));
  auto done = ok_payload(p->call("run_conversion", {{"conversionItems", Json::array()}, {"usePreparedBatch", true}, {"planId", plan["planId"]}}));
  ASSERT_EQ(done["summary"]["completedCount"], 3) << done.dump(1);
  // Each source's length in an output of its own, as ffprobe reads them.
  std::multiset<long> lengths;
  for (const auto& f : finished_files(out())) lengths.insert(std::lround(seconds(probe(f.string())) * 10));
  EXPECT_EQ(lengths, (std::multiset<long>{20, 20, 32})) << done.dump(1);
}

// The source step's notice asks the engine which same-named files a batch would leave out, and it
// answers by the batch's own rule: a WAV and an MP3 of one recording are one (the WAV kept, whichever
// comes first), an Opus and an Ogg Vorbis file of one name but different lengths are two; files whose
// names are their own are not read.
TEST_F(AudioEngine, SameNameGroupsFollowTheBatchRule) {
  make_noise(src() / "multi_tags.opus", "-t 3.2 -c:a libopus -b:a 96k");
  make_tone(src() / "multi_tags.ogg", 2.0, "-c:a libvorbis");
  make_tone(src() / "song.mp3", 2.0, "-c:a libmp3lame");
  make_tone(src() / "song.wav", 2.0);
  make_tone(src() / "alone.flac", 1.0);
  auto p = start();
  Json paths = Json::array();
  for (const char* name : {"multi_tags.opus", "multi_tags.ogg", "song.mp3", "song.wav", "alone.flac"}) paths.push_back((src() / name).string());
  auto answer = ok_payload(p->call("group_same_name", {{"paths", paths}}));
  ASSERT_EQ(answer["droppedInputs"].size(), 1u) << answer.dump();
  EXPECT_EQ(answer["droppedInputs"][0]["kept"], (src() / "song.wav").string());
  EXPECT_EQ(answer["droppedInputs"][0]["dropped"], Json::array({(src() / "song.mp3").string()}));
  EXPECT_NE(p->call("group_same_name", {{"paths", "not a list"}}).value("error", "").find("paths"), std::string::npos);
}

// An audiobook's .m4b is an M4A file: scanned with the M4A group, prepared and converted.
TEST_F(AudioEngine, AnAudiobookM4bIsTakenAsM4a) {
  make_tone(src() / "book.m4b", 1.5, "-c:a aac -f ipod");
  auto p = start();
  auto scan = ok_payload(p->call("scan_files", {{"inputPath", src().string()}, {"inputFormats", {"m4a"}}}));
  EXPECT_EQ(scan["count"], 1) << scan.dump();
  Json plan = ok_payload(p->call("prepare_batch", {{"inputFolders", {src().string()}}, {"inputFormats", {"m4a"}},
                                                  {"outputPath", out().string()}, {"outputFormats", {"mp3"}}}));
  ASSERT_EQ(plan["rowCount"], 1) << plan.dump();
  auto done = ok_payload(p->call("run_conversion", {{"conversionItems", Json::array()}, {"usePreparedBatch", true}, {"planId", plan["planId"]}}));
  ASSERT_EQ(done["summary"]["completedCount"], 1) << done.dump(1);
  EXPECT_NEAR(seconds(probe((out() / "book.mp3").string())), 1.5, 0.1);
}

// Compress keeps each file's format, lossless included: Apple Lossless in an M4A stays Apple Lossless
// (never AAC), and a file compressing gains nothing on is kept as it is and copied into the output
// folder, which so holds every file of the run.
TEST_F(AudioEngine, CompressKeepsLosslessLosslessAndCopiesKeptOriginals) {
  make_noise(src() / "album.m4a", "-c:a alac");
  make_noise(src() / "take.wav", "-c:a pcm_s16le");
  make_noise(src() / "loud.mp3", "-c:a libmp3lame -b:a 320k");
  auto p = start();
  Json plan = ok_payload(p->call("prepare_batch", {{"inputFolders", {src().string()}}, {"inputFormats", {"m4a", "wav", "mp3"}},
                                                  {"outputPath", out().string()}, {"outputFormats", {"m4a-aac", "m4a-alac", "wav", "mp3"}},
                                                  {"policy", {{"sameAsInput", true}, {"dedupeInputs", false}}}, {"omitRows", false}}));
  std::map<std::string, std::string> planned;  // row id → the output the review names
  for (const auto& r : plan["rows"]) {
    planned[r["id"]] = r["outputFile"];
    if (fs::path(r["inputFile"].get<std::string>()).filename() == "album.m4a") { EXPECT_EQ(r["outputFormat"], "m4a-alac") << r.dump(); }
  }
  auto done = ok_payload(p->call("run_conversion", {{"conversionItems", Json::array()}, {"usePreparedBatch", true}, {"planId", plan["planId"]}}));
  // Compressed or kept as it is, each file is the one the review named (album.m4a, not album.alac.m4a).
  ASSERT_EQ(done["rows"].size(), 3u) << done.dump(1);
  for (const auto& r : done["rows"]) EXPECT_EQ(r.value("outputFile", ""), planned[r["id"]]) << r.dump();
  EXPECT_TRUE(fs::exists(out() / "album.m4a"));
  auto files = finished_files(out());
  EXPECT_EQ(files.size(), 3u) << done.dump(1);
  for (const auto& f : files) {
    std::string codec = stream_field(f, "codec_name");
    EXPECT_NE(codec, "aac") << f;
    if (f.extension() == ".m4a") { EXPECT_EQ(codec, "alac") << f; }
  }
  for (const auto& r : done["rows"])
    if (r["status"] == "skipped") { EXPECT_NE(r.value("detail", "").find("copied into the output folder"), std::string::npos) << r.dump(); }
}

TEST_F(AudioEngine, LossySourcesBecomeSixteenBitLosslessFilesAndThePlanWarnsOfTheirSize) {
  make_noise(src() / "song.m4a", "-c:a aac -b:a 128k");
  make_noise(src() / "hires.flac", "-c:a flac -sample_fmt s32", 96000);
  auto p = start();

  auto plan = ok_payload(p->call("prepare_batch", {{"inputFiles", {(src() / "song.m4a").string(), (src() / "hires.flac").string()}},
                                                  {"inputFormats", {"m4a", "flac"}}, {"outputPath", out().string()},
                                                  {"outputFormats", {"flac"}}, {"policy", {{"dedupeInputs", false}}}}));
  std::vector<std::string> size_warnings;
  for (const auto& f : plan["findings"])
    if (f["code"] == "estimated-size-larger-than-source") size_warnings.push_back(f["message"]);
  ASSERT_EQ(size_warnings.size(), 1u) << plan["findings"].dump(1);
  EXPECT_EQ(size_warnings[0].rfind("song.m4a will be about ", 0), 0u) << size_warnings[0];

  Json items = {item(src(), out(), "song.m4a", "song.flac", "flac"), item(src(), out(), "song.m4a", "song.alac.m4a", "m4a-alac"), item(src(), out(), "hires.flac", "hires.flac", "flac")};
  auto result = ok_payload(p->call("run_conversion", {{"conversionItems", items}, {"outputFilePath", out().string()}}));
  EXPECT_EQ(result["summary"]["completedCount"], 3) << result.dump(1);
  EXPECT_EQ(stream_field(out() / "song.flac", "bits_per_raw_sample"), "16");
  EXPECT_EQ(stream_field(out() / "song.alac.m4a", "bits_per_raw_sample"), "16");
  // A lossless source keeps its depth.
  EXPECT_EQ(stream_field(out() / "hires.flac", "bits_per_raw_sample"), "24");
}

TEST_F(AudioEngine, PlanFindingsNameFormatsByTheirNamesNotTheirIds) {
  make_noise(src() / "bell.m4a", "-c:a aac -b:a 128k");
  make_noise(src() / "drum.mp3", "-c:a libmp3lame -b:a 128k");
  auto p = start();
  auto plan = ok_payload(p->call("prepare_batch", {{"inputFiles", {(src() / "bell.m4a").string(), (src() / "drum.mp3").string()}},
                                                  {"inputFormats", {"m4a", "mp3"}}, {"outputPath", out().string()},
                                                  {"outputFormats", {"ogg-vorbis", "m4a-alac"}}, {"policy", {{"dedupeInputs", false}}}}));
  std::vector<std::string> messages;
  for (const auto& f : plan["findings"])
    if (f["code"] == "lossy-to-lossy" || f["code"] == "estimated-size-larger-than-source") messages.push_back(f["message"]);
  ASSERT_FALSE(messages.empty()) << plan["findings"].dump(1);
  bool named = false;
  for (const auto& m : messages) {
    EXPECT_EQ(m.find("ogg-vorbis"), std::string::npos) << m;
    EXPECT_EQ(m.find("M4A-ALAC"), std::string::npos) << m;
    named = named || m.find("bell.m4a to OGG Vorbis.") != std::string::npos;
  }
  EXPECT_TRUE(named) << plan["findings"].dump(1);
}

TEST_F(AudioEngine, DamagedSourcesAreMarkedWhenPlannedAndFailInSentencesAboutTheFile) {
  std::ofstream(src() / "noise.mp3", std::ios::binary) << std::string(4096, 'x');
  make_noise(src() / "whole.m4a", "-c:a aac -b:a 128k");
  cut(src() / "whole.m4a", src() / "no-index.m4a", 20000);  // the index at the end is cut off
  make_noise(src() / "whole.flac", "-c:a flac");
  cut(src() / "whole.flac", src() / "short.flac", fs::file_size(src() / "whole.flac") / 5);  // the header promises eight seconds
  make_noise(src() / "fine.wav", "-c:a pcm_s16le");
  fs::remove(src() / "whole.m4a");
  fs::remove(src() / "whole.flac");
  auto p = start();

  auto plan = ok_payload(p->call("prepare_batch", {{"inputFolders", {src().string()}}, {"inputFormats", {"mp3", "m4a", "flac", "wav"}},
                                                  {"outputPath", out().string()}, {"outputFormats", {"ogg-vorbis"}}}));
  std::map<std::string, std::string> damaged;  // row id -> message
  for (const auto& f : plan["findings"])
    if (f["code"] == "source-damaged") damaged[f["rowId"]] = f["message"];
  std::map<std::string, Json> planned;
  for (const auto& r : plan["rows"]) planned[fs::path(r["inputFile"].get<std::string>()).filename().string()] = r;
  ASSERT_EQ(planned.size(), 4u) << plan.dump(1);
  for (const char* name : {"noise.mp3", "no-index.m4a"}) {
    EXPECT_TRUE(planned[name].contains("problem")) << planned[name].dump();
    EXPECT_EQ(damaged[planned[name]["id"]].rfind(std::string(name) + " is damaged or incomplete", 0), 0u) << plan["findings"].dump(1);
  }
  EXPECT_EQ(damaged.size(), 2u);
  EXPECT_FALSE(planned["fine.wav"].contains("problem"));

  Json items = {item(src(), out(), "noise.mp3", "noise.ogg", "ogg-vorbis"), item(src(), out(), "no-index.m4a", "no-index.ogg", "ogg-vorbis"),
                item(src(), out(), "short.flac", "short.ogg", "ogg-vorbis"), item(src(), out(), "fine.wav", "fine.ogg", "ogg-vorbis")};
  auto result = ok_payload(p->call("run_conversion", {{"conversionItems", items}, {"outputFilePath", out().string()}}));
  auto rows = rows_by_input(result);
  EXPECT_EQ(rows["fine.wav"]["status"], "completed");
  for (const char* name : {"noise.mp3", "no-index.m4a", "short.flac"}) {
    const Json& r = rows[name];
    EXPECT_EQ(r["status"], "failed") << r.dump();
    EXPECT_EQ(r.value("detail", "").rfind("This file is damaged or incomplete", 0), 0u) << r.dump();
    EXPECT_FALSE(r.value("technicalDetail", "").empty()) << r.dump();
  }
  EXPECT_NE(rows["short.flac"]["detail"].get<std::string>().find("of its 8.0 s could be read"), std::string::npos) << rows["short.flac"].dump();
  EXPECT_EQ(rows["short.flac"]["technicalDetail"], "Output rejected by validation gate: duration-within-tolerance.");
}

// A source that was being converted inside an engine that then ended (a mark left in its folder) is
// converted by the ffmpeg program from then on, for good; the others stay in the engine's process.
TEST_F(AudioEngine, ASourceAnEngineEndedOnIsLeftToFfmpegForGood) {
  make_tone(src() / "ended on.wav", 0.5);
  make_tone(src() / "plain.wav", 0.5);
  // A mark as an engine that has ended leaves it: named by its process and thread, holding the source.
  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_GT(gone, 0);
  ::waitpid(gone, nullptr, 0);
  const fs::path marks = dir_.path() / "data" / "vorn-test" / "audio" / "in-process";
  fs::create_directories(marks);
  std::ofstream(marks / (std::to_string(gone) + "-" + std::to_string(gone))) << (src() / "ended on.wav").string();
  // ffmpeg as the engine finds it on its PATH: one that notes each source it is given.
  const fs::path bin = dir_.path() / "bin", noted = dir_.path() / "ffmpeg-sources.txt";
  fs::create_directories(bin);
  const std::string real = test_support::shell("command -v ffmpeg");
  // The source reaches ffmpeg as the descriptor the engine checked: the name it was opened by is noted.
  std::ofstream(bin / "ffmpeg") << "#!/bin/sh\nfor a in \"$@\"; do case \"$a\" in file:/dev/fd/4) readlink /dev/fd/4 >> '" << noted.string()
                                << "';; file:*) echo \"$a\" >> '" << noted.string() << "';; esac; done\nexec '" << real.substr(0, real.find_last_not_of("\n") + 1) << "' \"$@\"\n";
  fs::permissions(bin / "ffmpeg", fs::perms::owner_all);
  const std::string path = bin.string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
  for (int round = 0; round < 2; ++round) {
    test_support::SidecarProcess p("vorn-audio-sidecar", {"--gui"},
                                   {{"XDG_DATA_HOME", (dir_.path() / "data").string()}, {"VORN_APP_DATA_NAMESPACE", "Vorn-Test"}, {"PATH", path}});
    ASSERT_TRUE(p.ok());
    auto result = ok_payload(p.call("run_conversion", {{"conversionItems", {item(src(), out(), "ended on.wav", "ended on " + std::to_string(round) + ".mp3", "mp3"),
                                                                            item(src(), out(), "plain.wav", "plain " + std::to_string(round) + ".mp3", "mp3")}},
                                                       {"outputFilePath", out().string()}}));
    EXPECT_EQ(result["summary"]["completedCount"], 2) << result.dump(1);
    // Once by each engine: the mark was read into the engine's suspects.
    const std::string sources = test_support::bytes_of(noted);
    std::size_t seen = 0;
    for (std::size_t at = sources.find("ended on.wav"); at != std::string::npos; at = sources.find("ended on.wav", at + 1)) ++seen;
    EXPECT_EQ(seen, static_cast<std::size_t>(round + 1)) << sources;
    EXPECT_EQ(sources.find("plain.wav"), std::string::npos) << sources;
    EXPECT_FALSE(fs::exists(marks / (std::to_string(gone) + "-" + std::to_string(gone))));
  }
}

TEST_F(AudioEngine, ADryRunWritesNothingAndARunThatLeavesItsSuccessesOutStillCountsThem) {
  make_tone(src() / "a.wav", 0.5);
  make_tone(src() / "b.wav", 0.5);
  auto p = start();
  auto to = [&](const std::string& name, const std::string& output) {
    return Json{{"inputFile", (src() / name).string()}, {"outputFile", (out() / "sub" / output).string()}, {"outputFormat", "mp3"}};
  };
  Json items = {to("a.wav", "a.mp3"), to("missing.wav", "missing.mp3"), to("b.wav", "b.mp3")};

  auto dry = ok_payload(p->call("run_conversion", {{"conversionItems", items}, {"outputFilePath", out().string()}, {"dryRun", true}}));
  EXPECT_EQ(dry["dryRun"], true);
  EXPECT_EQ(dry["summary"]["completedCount"], 2) << dry.dump(1);
  EXPECT_EQ(dry["summary"]["failedCount"], 1);
  EXPECT_FALSE(dry.contains("jobId"));
  for (const auto& r : dry["rows"])
    if (r["status"] == "completed") EXPECT_EQ(r["detail"], "Dry run: nothing was written.");
  // Not a file, not even the folder the outputs would go to, and no saved job.
  EXPECT_FALSE(fs::exists(out() / "sub"));
  EXPECT_TRUE(fs::is_empty(out()));
  EXPECT_FALSE(fs::exists(jobs()) && !fs::is_empty(jobs()));

  auto run = ok_payload(p->call("run_conversion", {{"conversionItems", items}, {"outputFilePath", out().string()}, {"omitSuccessfulResultRows", true}}));
  EXPECT_EQ(run["summary"]["totalCount"], 3) << run.dump(1);
  EXPECT_EQ(run["summary"]["completedCount"], 2);
  EXPECT_EQ(run["summary"]["failedCount"], 1);
  ASSERT_EQ(run["rows"].size(), 1u);
  EXPECT_EQ(run["rows"][0]["status"], "failed");
  EXPECT_EQ(run["successfulRowsOmitted"], true);
  EXPECT_EQ(run["hasMore"], true);
  // The rows left out come in the next window, by the result's id.
  auto rest = ok_payload(p->call("get_conversion_result_window", {{"resultId", run["resultId"]}, {"offset", 1}, {"limit", 500}}));
  ASSERT_EQ(rest["rows"].size(), 2u);
  for (const auto& r : rest["rows"]) EXPECT_EQ(r["status"], "completed");
  EXPECT_EQ(rest["hasMore"], false);
  EXPECT_TRUE(fs::exists(out() / "sub" / "a.mp3"));
}

TEST_F(AudioEngine, EachOutputSaysWhichTagsAndCoverItKeptAndWhichItsFormatHasNoPlaceFor) {
  make_tone(src() / "tone.wav", 1.0);
  const std::string cover = (src() / "cover.png").string();
  ASSERT_EQ(std::system(("ffmpeg -nostdin -v error -y -f lavfi -i color=c=red:s=64x64 -frames:v 1 " + quoted(cover)).c_str()), 0);
  const std::string tagged = (src() / "tagged.mp3").string();
  std::string cmd = "ffmpeg -nostdin -v error -y -i " + quoted((src() / "tone.wav").string()) + " -i " + quoted(cover) +
                    " -map 0 -map 1 -c:a libmp3lame -c:v png -id3v2_version 3 -metadata title=Song -metadata album_artist=Band -disposition:v attached_pic " + quoted(tagged);
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  auto p = start();
  Json items = {{{"inputFile", tagged}, {"outputFile", (out() / "tagged.wav").string()}, {"outputFormat", "wav"}},
                {{"inputFile", tagged}, {"outputFile", (out() / "tagged.flac").string()}, {"outputFormat", "flac"}}};
  auto result = ok_payload(p->call("run_conversion", {{"conversionItems", items}, {"outputFilePath", out().string()}}));
  auto rows = std::map<std::string, Json>();
  for (const auto& r : result["rows"]) rows[fs::path(r["outputFile"].get<std::string>()).extension().string()] = r;
  ASSERT_EQ(rows.size(), 2u) << result.dump(1);
  // WAV has no place for the album artist or a picture: dropped by the format, not lost.
  const Json& wav = rows[".wav"]["metadataDiff"];
  EXPECT_EQ(wav["hasUnexpectedLoss"], false) << wav.dump();
  EXPECT_EQ(wav["summary"]["dropped"], 1);
  EXPECT_EQ(wav["coverArt"], "stripped-by-policy");
  EXPECT_EQ(rows[".wav"]["status"], "completed");
  const Json& flac = rows[".flac"]["metadataDiff"];
  EXPECT_EQ(flac["summary"]["dropped"], 0) << flac.dump();
  EXPECT_EQ(flac["coverArt"], "kept");
  EXPECT_EQ(flac["loop"], "none");
  // ffprobe, a reader of its own, agrees: the FLAC file holds the picture and the album artist.
  Json pr = probe((out() / "tagged.flac").string());
  EXPECT_EQ(pr["streams"].size(), 2u);
  EXPECT_EQ(pr["format"]["tags"].value("ALBUM_ARTIST", pr["format"]["tags"].value("album_artist", "")), "Band") << pr.dump();
}

// Previews asked for all at once run a few at a time, wait their turn and each answer with its sample
// (39 of 40 once failed: "ffmpeg took too long"). Previews of one source wrote one scratch name, and
// one removed or overwrote the sample another was reading.
TEST_F(AudioEngine, FortyPreviewsAskedAtOnceEachAnswerWithTheirSample) {
  make_tone(src() / "short.flac", 1.0);
  // ffmpeg as the engine finds it on its PATH: one that notes how many of it run as it starts.
  const test_support::CountingFfmpeg ffmpeg(dir_.path());
  auto p = std::make_unique<test_support::SidecarProcess>(
      "vorn-audio-sidecar", std::vector<std::string>{"--gui"},
      std::vector<std::pair<std::string, std::string>>{{"XDG_DATA_HOME", (dir_.path() / "data").string()}, {"VORN_APP_DATA_NAMESPACE", "Vorn-Test"}, {"PATH", ffmpeg.path}});
  ASSERT_TRUE(p->wait_ready());
  std::vector<std::string> ids;
  for (int i = 0; i < 40; ++i) {
    ids.push_back("preview" + std::to_string(i));
    if (i % 4 == 3)
      ASSERT_TRUE(p->send(ids.back(), "read_audio_preview", {{"path", (src() / "short.flac").string()}, {"durationSeconds", 1}}));
    else
      ASSERT_TRUE(p->send(ids.back(), "preview_conversion",
                          {{"item", {{"inputFile", (src() / "short.flac").string()}, {"outputFile", (out() / "short.mp3").string()}, {"outputFormat", "mp3"}}},
                           {"includeAudio", true}, {"audioDurationSeconds", 1}}));
  }
  for (std::size_t i = 0; i < ids.size(); ++i) {
    Json r = p->response(ids[i], 120s);
    ASSERT_FALSE(r.is_null()) << ids[i] << " did not answer";
    ASSERT_TRUE(r.value("ok", false)) << ids[i] << ": " << r.dump().substr(0, 300);
    const Json& answer = r["payload"];
    if (i % 4 == 3) {
      EXPECT_EQ(answer["mimeType"], "audio/mpeg") << ids[i];
      continue;
    }
    ASSERT_EQ(answer["result"]["status"], "completed") << ids[i] << ": " << answer["result"].dump();
    ASSERT_TRUE(answer.contains("audio")) << ids[i];
    EXPECT_GT(answer["audio"].value("base64", "").size(), 1000u) << ids[i];
    EXPECT_TRUE(fs::is_regular_file(answer.value("outputFile", ""))) << ids[i];
  }
  EXPECT_TRUE(fs::is_empty(out()));
  const auto [runs, most] = ffmpeg.runs_and_most();
  EXPECT_GE(runs, 40);
  EXPECT_LE(most, static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 2u, 8u))) << "ffmpegs ran at once";
}

namespace {

// A PNG's first bytes declaring a `width` x `height` RGB picture, with a valid header checksum and a
// few bytes of pixels (the picture's size is what its header says; a decoder allocates from it).
std::string png_declaring(std::uint32_t width, std::uint32_t height) {
  auto crc = [](const std::string& bytes) {
    std::uint32_t c = 0xFFFFFFFFu;
    for (unsigned char b : bytes) {
      c ^= b;
      for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    }
    return c ^ 0xFFFFFFFFu;
  };
  auto be32 = [](std::uint32_t n) { return std::string{char(n >> 24), char(n >> 16), char(n >> 8), char(n)}; };
  auto chunk = [&](const std::string& type, const std::string& data) { return be32(static_cast<std::uint32_t>(data.size())) + type + data + be32(crc(type + data)); };
  const std::string ihdr = be32(width) + be32(height) + std::string{8, 2, 0, 0, 0};
  return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) + chunk("IDAT", std::string("\x78\x9c\x63\x00\x00\x00\x01\x00\x01", 9)) +
         chunk("IEND", "");
}

}  // namespace

// A cover larger than a picture may be (25000 x 25000 pixels here) is decoded by nobody: the sound is
// converted without it, the row says why, and the engine's memory stays small. It was dropped as
// "damaged" once every reader had failed on it.
TEST_F(AudioEngine, ACoverTooLargeToDecodeIsLeftOutAndTheRowSaysSo) {
  make_tone(src() / "plain.mp3", 3.0, "-c:a libmp3lame -write_id3v1 0 -id3v2_version 0");
  {
    std::ifstream in(src() / "plain.mp3", std::ios::binary);
    std::string audio((std::istreambuf_iterator<char>(in)), {});
    std::ofstream(src() / "huge.mp3", std::ios::binary) << test_support::mp3_with_cover(audio, "image/png", png_declaring(25000, 25000));
  }
  ASSERT_EQ(probe((src() / "huge.mp3").string())["streams"].size(), 2u) << "the fixture carries its picture";
  auto p = start();
  const std::vector<std::pair<std::string, std::string>> formats = {{"mp3", "huge.mp3"}, {"flac", "huge.flac"}, {"m4a-aac", "huge.m4a"}, {"ogg-vorbis", "huge.ogg"}};
  Json items = Json::array();
  for (const auto& [format, name] : formats)
    items.push_back({{"inputFile", (src() / "huge.mp3").string()}, {"outputFile", (out() / name).string()}, {"outputFormat", format}});
  auto result = ok_payload(p->call("run_conversion", {{"conversionItems", items}, {"outputFilePath", out().string()}}));
  EXPECT_EQ(result["summary"]["completedCount"], 4) << result.dump(1);
  for (const auto& row : result["rows"]) {
    const std::string detail = row.value("detail", "");
    EXPECT_NE(detail.find("The cover picture in the source is too large to decode (25000 × 25000 pixels), so the file was converted without it."),
              std::string::npos) << row.dump();
    EXPECT_EQ(detail.find("damaged"), std::string::npos) << row.dump();
  }
  for (const auto& [format, name] : formats) {
    Json pr = probe((out() / name).string());
    ASSERT_TRUE(pr.is_object()) << name;
    ASSERT_EQ(pr["streams"].size(), 1u) << name << ": the picture is not carried over";
    EXPECT_NEAR(seconds(pr), 3.0, 0.1) << name;
  }
  EXPECT_LT(test_support::peak_resident_mb(p->child().pid()), 300);
}

// Decoding a cover holds its whole frame (a 12000 x 12000 PNG is 432 MB decoded, whatever its file's
// size): conversions whose covers together would hold more than the decode budget wait for one another
// instead of running side by side, and every one keeps its cover.
TEST_F(AudioEngine, CoversAreDecodedWithinTheDecodeBudget) {
  if (!test_support::has_program("vips")) GTEST_SKIP() << "needs the vips command";
  const fs::path cover = src() / "cover.png", tone = src() / "tone.mp3";
  ASSERT_TRUE(test_support::made_once("vips black {out} 12000 12000 --bands 3", cover.string()));
  make_tone(tone.string(), 3.0, "-c:a libmp3lame");
  ASSERT_EQ(std::system(("ffmpeg -nostdin -v error -y -i " + quoted(tone.string()) + " -i " + quoted(cover.string()) +
                         " -map 0 -map 1 -c copy -disposition:v attached_pic -id3v2_version 3 " + quoted((src() / "song.mp3").string())).c_str()),
            0);
  auto p = start();
  Json items = Json::array();
  for (const auto& [format, name] : std::vector<std::pair<std::string, std::string>>{{"mp3", "a.mp3"}, {"flac", "b.flac"}, {"m4a-aac", "c.m4a"}, {"mp3", "d.mp3"}, {"flac", "e.flac"}})
    items.push_back({{"inputFile", (src() / "song.mp3").string()}, {"outputFile", (out() / name).string()}, {"outputFormat", format}});
  auto result = ok_payload(p->call("run_conversion", {{"conversionItems", items}, {"outputFilePath", out().string()}}, 300s));
  EXPECT_EQ(result["summary"]["completedCount"], 5) << result.dump(1).substr(0, 2000);
  for (const auto& row : result["rows"]) EXPECT_EQ(row["metadataDiff"]["coverArt"], "kept") << row.dump().substr(0, 600);
  // The budget, and what the engine holds besides its decoding (five side by side held 2.2 GB).
  EXPECT_LT(test_support::peak_resident_mb(p->child().pid()), static_cast<long>(sidecar::kDecodeBudget / 1000000) + 150);
}

// A preview takes the sound alone: the ffmpeg it starts leaves a large cover undecoded (it held 475 MB
// for a 12000 x 12000 cover, and previews of such songs run side by side).
TEST_F(AudioEngine, APreviewLeavesALargeCoverUndecoded) {
  if (!test_support::has_program("vips") || !fs::exists("/usr/bin/time")) GTEST_SKIP() << "needs the vips command and /usr/bin/time";
  const fs::path cover = src() / "cover.png", tone = src() / "tone.mp3", song = src() / "song.mp3";
  ASSERT_TRUE(test_support::made_once("vips black {out} 12000 12000 --bands 3", cover.string()));
  make_tone(tone.string(), 3.0, "-c:a libmp3lame");
  ASSERT_EQ(std::system(("ffmpeg -nostdin -v error -y -i " + quoted(tone.string()) + " -i " + quoted(cover.string()) +
                         " -map 0 -map 1 -c copy -disposition:v attached_pic -id3v2_version 3 " + quoted(song.string())).c_str()),
            0);
  // ffmpeg as the engine finds it on its PATH: one whose peak memory (in KB) is noted at its end.
  const fs::path bin = dir_.path() / "bin", peaks = dir_.path() / "ffmpeg-peaks.txt";
  fs::create_directories(bin);
  const std::string real = test_support::shell("command -v ffmpeg");
  std::ofstream(bin / "ffmpeg") << "#!/bin/sh\nexec /usr/bin/time -f %M -a -o '" << peaks.string() << "' '"
                                << real.substr(0, real.find_last_not_of("\n") + 1) << "' \"$@\"\n";
  fs::permissions(bin / "ffmpeg", fs::perms::owner_all);
  const std::string path = bin.string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
  test_support::SidecarProcess p("vorn-audio-sidecar", {"--gui"},
                                 {{"XDG_DATA_HOME", (dir_.path() / "data").string()}, {"VORN_APP_DATA_NAMESPACE", "Vorn-Test"}, {"PATH", path}});
  auto preview = ok_payload(p.call("preview_conversion", {{"item", {{"inputFile", song.string()}, {"outputFile", (out() / "song.flac").string()}, {"outputFormat", "flac"}}},
                                                          {"includeAudio", false}, {"audioDurationSeconds", 2}}));
  EXPECT_EQ(preview["result"]["status"], "completed") << preview.dump().substr(0, 600);
  auto stretch = ok_payload(p.call("read_audio_preview", {{"path", song.string()}, {"durationSeconds", 2}}));
  EXPECT_EQ(stretch["mimeType"], "audio/mpeg");
  std::istringstream noted(test_support::bytes_of(peaks));
  int runs = 0;
  for (long kb = 0; noted >> kb; ++runs) EXPECT_LT(kb / 1024, 200) << "an ffmpeg of the previews held " << kb / 1024 << " MB";
  EXPECT_GE(runs, 2) << "every preview runs ffmpeg";
}
