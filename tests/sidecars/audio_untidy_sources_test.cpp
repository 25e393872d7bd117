// The audio engine on the files people really have: compress on sources it cannot make smaller, lossy
// sources written to lossless formats, and damaged or truncated sources. Media is made at test time with
// ffmpeg (pink noise, which compresses as poorly as music does) and checked with ffprobe and stat.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>

#include "sidecars/engine_checks.hpp"
#include "sidecars/sidecar_process.hpp"
#include "support/shell_command.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

using test_support::ok_payload;
using test_support::quoted;
using test_support::shell;

// Eight seconds of pink noise under a tone, stereo, written with the given output options.
void make_noise(const fs::path& path, const std::string& options, int rate = 44100) {
  // Both generators run at the same rate, so that rate carries through the mix. The caller's
  // options stand after the filter graph and just before the output path, where ffmpeg applies
  // them to the output file.
  std::string cmd = "ffmpeg -nostdin -v error -y -f lavfi -i " +
                    quoted("anoisesrc=color=pink:amplitude=0.3:duration=8:sample_rate=" + std::to_string(rate)) + " -f lavfi -i " +
                    quoted("sine=frequency=330:duration=8:sample_rate=" + std::to_string(rate)) + " -filter_complex " +
                    quoted("amix=inputs=2,aformat=channel_layouts=stereo") + " " + options + " " + quoted(path.string());
  // ASSERT_EQ needs a function returning void, and a failure here leaves only this helper: the
  // calling test is marked failed but runs on.
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// One ffprobe field of a file's first audio stream ("" when there is none).
std::string stream_field(const fs::path& path, const std::string& field) {
  // nw=1 drops the section wrapper and nk=1 the key, so ffprobe prints the bare value. The
  // trailing newline is then trimmed, which lets callers compare with exact strings such as "16".
  std::string out = shell("ffprobe -v error -select_streams a:0 -show_entries stream=" + field + " -of default=nw=1:nk=1 " + quoted(path.string()));
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// The first `bytes` bytes of a file, as another file.
void cut(const fs::path& from, const fs::path& to, std::size_t bytes) {
  std::ifstream in(from, std::ios::binary);
  std::string head(bytes, '\0');
  in.read(head.data(), static_cast<std::streamsize>(bytes));
  // gcount() is what the read really delivered, so a source shorter than the requested size is
  // copied whole instead of being padded with zero bytes.
  std::ofstream(to, std::ios::binary).write(head.data(), in.gcount());
}

// Keys are bare file names, so two rows for the same input collapse into the later one. Looking up
// an absent name through operator[] adds a null row, which is why tests check the size before they
// look names up.
std::map<std::string, Json> rows_by_input(const Json& result) {
  std::map<std::string, Json> rows;
  for (const auto& r : result["rows"]) rows[fs::path(r["inputFile"].get<std::string>()).filename().string()] = r;
  return rows;
}

class UntidyAudioSources : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so no engine starts without a
    // working folder.
    ASSERT_TRUE(dir_.ok());
    fs::create_directories(src());
    fs::create_directories(out());
  }
  std::unique_ptr<test_support::SidecarProcess> start() {
    // The engine's data folder lies beside src and out, not within them, so neither the folder
    // scan of src nor the count of files in out meets it.
    return test_support::start_engine("vorn-audio-sidecar", (dir_.path() / "data").string());
  }
  fs::path src() const { return dir_.path() / "src"; }
  fs::path out() const { return dir_.path() / "out"; }
  // With no encoding given, the outputEncoding key is left out of the item altogether instead of
  // being sent as null.
  Json item(const std::string& name, const std::string& output, const std::string& format, Json encoding = Json()) const {
    Json j = {{"inputFile", (src() / name).string()}, {"outputFile", (out() / output).string()}, {"outputFormat", format}};
    if (!encoding.is_null()) j["outputEncoding"] = std::move(encoding);
    return j;
  }

  // The engine is a local of each test body, so it is destroyed before this member and never
  // outlives the folder it works in.
  test_support::TempDir dir_{"audio-untidy"};
};

}  // namespace

TEST_F(UntidyAudioSources, CompressAimsBelowTheSourceAndKeepsTheSourceWhenNothingIsSaved) {
  make_noise(src() / "cbr192.mp3", "-c:a libmp3lame -b:a 192k");
  make_noise(src() / "plain.wav", "-c:a pcm_s16le");
  make_noise(src() / "hires.flac", "-c:a flac -sample_fmt s32", 96000);
  auto p = start();

  // The highest quality (LAME V0) would aim well above 192 kbps; a compress aims below the source.
  Json items = {item("cbr192.mp3", "cbr192.mp3", "mp3", {{"rateControl", "vbr"}, {"qualityLevel", 10}}),
                item("plain.wav", "plain.wav", "wav"), item("hires.flac", "hires.flac", "flac")};
  auto result = ok_payload(p->call("run_conversion", {{"conversionItems", items}, {"outputFilePath", out().string()}, {"compress", true}}));
  auto rows = rows_by_input(result);
  ASSERT_EQ(rows.size(), 3u) << result.dump(1);
  EXPECT_EQ(rows["cbr192.mp3"]["status"], "completed") << rows["cbr192.mp3"].dump();
  const auto mp3_in = fs::file_size(src() / "cbr192.mp3"), mp3_out = fs::file_size(out() / "cbr192.mp3");
  EXPECT_LT(mp3_out, mp3_in);
  // ffprobe reports bits per second, so the limit is 160 kbps. An output of 180 kbps would pass
  // the size check above yet fail here.
  EXPECT_LE(std::stoi(stream_field(out() / "cbr192.mp3", "bit_rate")), 160000);
  EXPECT_NE(rows["cbr192.mp3"].value("detail", "").find("% smaller"), std::string::npos) << rows["cbr192.mp3"].dump();
  // PCM cannot be made smaller, and a FLAC at the same level comes out no smaller: both sources stay.
  for (const char* name : {"plain.wav", "hires.flac"}) {
    EXPECT_EQ(rows[name]["status"], "skipped") << rows[name].dump();
    // rfind with position 0 can match only at the very start, so a result of 0 means "begins
    // with".
    EXPECT_EQ(rows[name].value("detail", "").rfind("Kept the original:", 0), 0u) << rows[name].dump();
    EXPECT_FALSE(fs::exists(out() / name)) << name;
  }
  EXPECT_EQ(test_support::finished_files(out()).size(), 1u);
  // Both totals equal the MP3's sizes alone: the two skipped sources add nothing to bytes in or
  // bytes out.
  EXPECT_EQ(result["totalBytesIn"], mp3_in);
  EXPECT_EQ(result["totalBytesOut"], mp3_out);

  // A plan made for a compress (each input in its own format) runs by its id under the same rule.
  fs::remove(out() / "cbr192.mp3");
  Json plan = ok_payload(p->call("prepare_batch", {{"inputFiles", {(src() / "cbr192.mp3").string(), (src() / "plain.wav").string()}},
                                                  {"inputFormats", {"mp3", "wav"}}, {"outputPath", out().string()},
                                                  {"outputFormats", {"mp3", "wav"}},
                                                  {"policy", {{"sameAsInput", true}, {"dedupeInputs", false}}}}));
  // The item list is empty and no compress flag is sent, so the work and the keep-the-original
  // rule must both come from the plan named by planId.
  auto by_plan = ok_payload(p->call("run_conversion", {{"conversionItems", Json::array()}, {"usePreparedBatch", true}, {"planId", plan["planId"]},
                                                      {"preparedBatchRunContext", {{"outputQuality", 10}}}}));
  auto plan_rows = rows_by_input(by_plan);
  EXPECT_EQ(plan_rows["cbr192.mp3"]["status"], "completed") << by_plan.dump(1);
  EXPECT_EQ(plan_rows["plain.wav"]["status"], "skipped");
  // The first run's output was deleted before planning, so this size can only belong to the file
  // the plan wrote.
  EXPECT_LT(fs::file_size(out() / "cbr192.mp3"), mp3_in);
  EXPECT_FALSE(fs::exists(out() / "plain.wav"));
}

TEST_F(UntidyAudioSources, LossySourcesBecomeSixteenBitLosslessFilesAndThePlanWarnsOfTheirSize) {
  make_noise(src() / "song.m4a", "-c:a aac -b:a 128k");
  make_noise(src() / "hires.flac", "-c:a flac -sample_fmt s32", 96000);
  auto p = start();

  auto plan = ok_payload(p->call("prepare_batch", {{"inputFiles", {(src() / "song.m4a").string(), (src() / "hires.flac").string()}},
                                                  {"inputFormats", {"m4a", "flac"}}, {"outputPath", out().string()},
                                                  {"outputFormats", {"flac"}}, {"policy", {{"dedupeInputs", false}}}}));
  std::vector<std::string> size_warnings;
  for (const auto& f : plan["findings"])
    if (f["code"] == "estimated-size-larger-than-source") size_warnings.push_back(f["message"]);
  // Exactly one warning for two inputs: the AAC source grows when stored as FLAC, while the FLAC
  // source must draw none.
  ASSERT_EQ(size_warnings.size(), 1u) << plan["findings"].dump(1);
  EXPECT_EQ(size_warnings[0].rfind("song.m4a will be about ", 0), 0u) << size_warnings[0];

  Json items = {item("song.m4a", "song.flac", "flac"), item("song.m4a", "song.alac.m4a", "m4a-alac"), item("hires.flac", "hires.flac", "flac")};
  auto result = ok_payload(p->call("run_conversion", {{"conversionItems", items}, {"outputFilePath", out().string()}}));
  // song.m4a is the input of two items, so rows keyed by input name would lose one of them; the
  // summary's count is checked instead.
  EXPECT_EQ(result["summary"]["completedCount"], 3) << result.dump(1);
  // bits_per_raw_sample gives the real depth. The sample format would not do, since ffmpeg holds
  // 24-bit FLAC audio in 32-bit samples.
  EXPECT_EQ(stream_field(out() / "song.flac", "bits_per_raw_sample"), "16");
  EXPECT_EQ(stream_field(out() / "song.alac.m4a", "bits_per_raw_sample"), "16");
  // A lossless source keeps its depth.
  EXPECT_EQ(stream_field(out() / "hires.flac", "bits_per_raw_sample"), "24");
}

TEST_F(UntidyAudioSources, DamagedSourcesAreMarkedWhenPlannedAndFailInSentencesAboutTheFile) {
  // An MP3 frame header starts with eleven set bits, which a run of 'x' bytes (0x78) never
  // contains, so there is no frame to find.
  std::ofstream(src() / "noise.mp3", std::ios::binary) << std::string(4096, 'x');
  make_noise(src() / "whole.m4a", "-c:a aac -b:a 128k");
  // Eight seconds at 128 kbps come to about 128,000 bytes, so 20,000 keeps the start of the file
  // and stops far short of its end.
  cut(src() / "whole.m4a", src() / "no-index.m4a", 20000);  // the index at the end is cut off
  make_noise(src() / "whole.flac", "-c:a flac");
  // FLAC states its total length at the start of the file, so the first fifth still claims the
  // full duration.
  cut(src() / "whole.flac", src() / "short.flac", fs::file_size(src() / "whole.flac") / 5);  // the header promises eight seconds
  make_noise(src() / "fine.wav", "-c:a pcm_s16le");
  // The plan below scans the whole folder, so the intact originals must go or they would add two
  // rows to the expected four.
  fs::remove(src() / "whole.m4a");
  fs::remove(src() / "whole.flac");
  auto p = start();

  auto plan = ok_payload(p->call("prepare_batch", {{"inputFolders", {src().string()}}, {"inputFormats", {"mp3", "m4a", "flac", "wav"}},
                                                  {"outputPath", out().string()}, {"outputFormats", {"ogg-vorbis"}}}));
  std::map<std::string, std::string> damaged;  // row id -> message
  // Findings point to their row by id, so messages are kept by id and joined to file names through
  // the planned rows.
  for (const auto& f : plan["findings"])
    if (f["code"] == "source-damaged") damaged[f["rowId"]] = f["message"];
  std::map<std::string, Json> planned;
  for (const auto& r : plan["rows"]) planned[fs::path(r["inputFile"].get<std::string>()).filename().string()] = r;
  ASSERT_EQ(planned.size(), 4u) << plan.dump(1);
  for (const char* name : {"noise.mp3", "no-index.m4a"}) {
    EXPECT_TRUE(planned[name].contains("problem")) << planned[name].dump();
    EXPECT_EQ(damaged[planned[name]["id"]].rfind(std::string(name) + " is damaged or incomplete", 0), 0u) << plan["findings"].dump(1);
  }
  // Two entries mean that short.flac has no such finding: its shortfall shows only once it is
  // converted.
  EXPECT_EQ(damaged.size(), 2u);
  EXPECT_FALSE(planned["fine.wav"].contains("problem"));

  // The items are written out by hand instead of run from the plan, so the sources already marked
  // as damaged are attempted too.
  Json items = {item("noise.mp3", "noise.ogg", "ogg-vorbis"), item("no-index.m4a", "no-index.ogg", "ogg-vorbis"),
                item("short.flac", "short.ogg", "ogg-vorbis"), item("fine.wav", "fine.ogg", "ogg-vorbis")};
  auto result = ok_payload(p->call("run_conversion", {{"conversionItems", items}, {"outputFilePath", out().string()}}));
  auto rows = rows_by_input(result);
  // The sound file shares its batch with three failing ones and must still complete.
  EXPECT_EQ(rows["fine.wav"]["status"], "completed");
  for (const char* name : {"noise.mp3", "no-index.m4a", "short.flac"}) {
    const Json& r = rows[name];
    EXPECT_EQ(r["status"], "failed") << r.dump();
    EXPECT_EQ(r.value("detail", "").rfind("This file is damaged or incomplete", 0), 0u) << r.dump();
    EXPECT_FALSE(r.value("technicalDetail", "").empty()) << r.dump();
  }
  EXPECT_NE(rows["short.flac"]["detail"].get<std::string>().find("of its 8.0 s could be read"), std::string::npos) << rows["short.flac"].dump();
  // The short file fails on the length of its output, checked against the promised eight seconds,
  // and not on a decoder error.
  EXPECT_EQ(rows["short.flac"]["technicalDetail"], "Output rejected by validation gate: duration-within-tolerance.");
}
