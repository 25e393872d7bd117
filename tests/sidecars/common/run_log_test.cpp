// The engines' conversion logs: logs.csv and error.csv in each module's log folder, one whole line per
// finished file whatever the number of writers, rotated by size; and a real engine run writes them.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/run_log.hpp"
#include "sidecars/sidecar_process.hpp"
#include "support/shell_command.hpp"
#include "support/temp_dir.hpp"

using Json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

std::vector<std::string> runlog_lines(const fs::path& file) {
  std::vector<std::string> lines;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(RunLog, OneQuotedLinePerFileAndTheFailuresAgainInTheErrorFile) {
  test_support::TempDir dir("run-log");
  ASSERT_TRUE(dir.ok());
  fs::path logs = dir.path() / "pictures" / "logs";
  sidecar::append_run_log(logs, {"run-1", "/in/a, \"b\".jpg", "/out/a.webp", "completed", "", 12});
  sidecar::append_run_log(logs, {"run-1", "/in/c.jpg", "/out/c.webp", "failed", "This picture is damaged\nor incomplete.", 3});
  auto all = runlog_lines(logs / "logs.csv");
  ASSERT_EQ(all.size(), 4u);  // the header, two lines, the failure's detail on a line of its own inside quotes
  EXPECT_EQ(all[0], "time,run,input,output,status,detail,durationMs");
  EXPECT_TRUE(std::regex_match(all[1], std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z,run-1,"/in/a, ""b"".jpg",/out/a.webp,completed,,12)"))) << all[1];
  EXPECT_NE(all[2].find(",/in/c.jpg,/out/c.webp,failed,\"This picture is damaged"), std::string::npos) << all[2];
  auto errors = runlog_lines(logs / "error.csv");
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_NE(errors[1].find("/in/c.jpg"), std::string::npos);
  EXPECT_EQ(fs::status(logs / "logs.csv").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

// Four writers at once with a small limit: the file never grows past it, one earlier file is kept, and
// every line in either is whole (a line of one writer never runs into another's).
TEST(RunLog, ConcurrentWritersRotateBySizeAndNeverMixLines) {
  test_support::TempDir dir("run-log");
  ASSERT_TRUE(dir.ok());
  const std::uintmax_t limit = 8 * 1024;
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w)
    writers.emplace_back([&, w] {
      for (int i = 0; i < 150; ++i)
        sidecar::append_run_log(dir.path(), {"w" + std::to_string(w), "/in/file-" + std::to_string(i) + ".wav", "/out/x.mp3", "completed", "", i}, limit);
    });
  for (auto& t : writers) t.join();
  EXPECT_LE(fs::file_size(dir.path() / "logs.csv"), limit);
  ASSERT_TRUE(fs::exists(dir.path() / "logs.1.csv"));
  EXPECT_LE(fs::file_size(dir.path() / "logs.1.csv"), limit);
  EXPECT_FALSE(fs::exists(dir.path() / "logs.1.1.csv"));
  const std::regex whole(R"([^,]+,w[0-3],/in/file-(\d+)\.wav,/out/x\.mp3,completed,,(\d+))");
  for (const char* name : {"logs.csv", "logs.1.csv"}) {
    auto lines = runlog_lines(dir.path() / name);
    ASSERT_FALSE(lines.empty()) << name;
    EXPECT_EQ(lines[0], "time,run,input,output,status,detail,durationMs") << name;
    for (std::size_t i = 1; i < lines.size(); ++i) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(lines[i], m, whole)) << name << ":" << i << ": " << lines[i];
      EXPECT_EQ(m[1], m[2]) << lines[i];
    }
  }
}

// The picture engine's run leaves its lines in the folder the Jobs page and the Diagnostics card open.
TEST(RunLog, APictureRunWritesTheModulesLogFolder) {
  if (!test_support::has_program("vips")) GTEST_SKIP() << "needs the vips command";
  test_support::TempDir dir("run-log-engine");
  ASSERT_TRUE(dir.ok());
  fs::create_directories(dir.path() / "src");
  test_support::shell_output("vips black " + test_support::quoted((dir.path() / "src" / "good.png").string()) + " 16 16");
  std::ofstream(dir.path() / "src" / "bad.png") << "not a picture";
  auto engine = test_support::start_engine("vorn-picture-sidecar", (dir.path() / "data").string());
  Json rows = Json::array();
  for (const char* name : {"good", "bad"})
    rows.push_back({{"id", name}, {"input", {{"path", (dir.path() / "src" / (std::string(name) + ".png")).string()}}},
                    {"outputFile", (dir.path() / "out" / (std::string(name) + ".webp")).string()}, {"outputFormat", "webp"},
                    {"conflictKind", "none"}, {"decision", "convert"}});
  Json plan = {{"inputs", Json::array()}, {"outputDir", (dir.path() / "out").string()}, {"outputFormat", "webp"}, {"outputFormats", {"webp"}}};
  Json r = engine->call("convert_images", {{"plan", plan}, {"rows", rows}, {"attemptId", "attempt-7"}});
  ASSERT_TRUE(r.value("ok", false)) << r.dump();
  fs::path logs = dir.path() / "data" / "vorn-test" / "pictures" / "logs";
  auto all = runlog_lines(logs / "logs.csv");
  ASSERT_EQ(all.size(), 3u);
  std::string body = all[1] + "\n" + all[2];
  EXPECT_NE(body.find(",attempt-7," + (dir.path() / "src" / "good.png").string() + "," + (dir.path() / "out" / "good.webp").string() + ",completed,"), std::string::npos) << body;
  EXPECT_NE(body.find((dir.path() / "src" / "bad.png").string() + "," + (dir.path() / "out" / "bad.webp").string() + ",failed,"), std::string::npos) << body;
  auto errors = runlog_lines(logs / "error.csv");
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_NE(errors[1].find("bad.png"), std::string::npos);
  EXPECT_EQ(errors[1].find("not a picture,"), std::string::npos) << "the file's contents stay out of the log";
}

}  // namespace
