// The convert service the converting engines drive, run with a driver that writes small files: each
// row's result record and its progress event are one record, the output rule refuses a row aimed out of
// the run's output folder, and the resume of an interrupted run keeps the outputs still as the run
// recorded them and converts the others again.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>

#include "common/convert_service.hpp"
#include "common/output_rule.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using sidecar::Json;

// Rows {input, output, skip?}: a converting row writes "<input> #<n>" (n counting the row's encodes)
// to its output; a skipped one answers for itself.
class WritingDriver final : public sidecar::ConvertDriver {
 public:
  WritingDriver(const Json& rows, std::string folder, std::map<std::string, int>& encodes)
      : rows_(rows), folder_(std::move(folder)), encodes_(encodes) {}
  std::vector<sidecar::ConvertRow> plan() override {
    std::vector<sidecar::ConvertRow> out;
    for (const auto& r : rows_)
      out.push_back({.input = r["input"], .output = r["output"], .folder = folder_, .label = "txt", .converts = !r.value("skip", false), .record = r});
    return out;
  }
  std::size_t slots(const std::vector<sidecar::ConvertRow>&) override { return slots_; }
  // One row at a time, `before_encode` called with each row's index before it is written.
  void one_at_a_time(std::function<void(std::size_t)> before_encode) {
    slots_ = 1;
    before_encode_ = std::move(before_encode);
  }
  Json base(std::size_t i) const override { return {{"input", rows_[i]["input"]}, {"output", rows_[i]["output"]}}; }
  sidecar::RowOutcome encode(std::size_t i, sidecar::BatchItem&) override {
    if (rows_[i].value("skip", false)) return {sidecar::ItemStatus::Skipped, "Skipped: left out.", {}, 0, 0, base(i)};
    if (before_encode_) before_encode_(i);
    const std::string output = rows_[i]["output"];
    int n;
    {
      std::lock_guard lock(mu_);
      n = ++encodes_[rows_[i]["input"]];
    }
    std::ofstream(output) << rows_[i]["input"].get<std::string>() << " #" << n;
    return {sidecar::ItemStatus::Completed, {}, output, 1, fs::file_size(output), base(i)};
  }

 private:
  const Json rows_;
  const std::string folder_;
  std::mutex mu_;
  std::map<std::string, int>& encodes_;
  std::size_t slots_ = 2;
  std::function<void(std::size_t)> before_encode_;
};

std::string contents_of(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(ConvertService, ResumeKeepsOnlyTheOutputsStillAsRecordedAndEveryRowHasOneRecordAndOneRule) {
  test_support::TempDir dir("convert-service");
  ASSERT_TRUE(dir.ok());
  ::setenv("XDG_DATA_HOME", (dir.path() / "data").c_str(), 1);
  ::setenv("VORN_APP_DATA_NAMESPACE", "Vorn-Test", 1);
  const fs::path out = dir.path() / "out";
  fs::create_directories(out);
  fs::create_directories(dir.path() / "elsewhere");

  std::map<std::string, int> encodes;
  int events_fd = ::open((dir / "events.jsonl").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  int no_input = ::open("/dev/null", O_RDONLY);
  sidecar::Server server(no_input, events_fd);
  sidecar::ConvertService service("convert-test", "convert", "A conversion is already running.", "files", {.per_row = true});
  auto run = [&](const Json& request, const sidecar::StoredRun* resumed, sidecar::CommandContext& ctx) {
    WritingDriver driver(request["rows"], out.string(), encodes);
    return service.run(driver, {.attempt_id = request.value("attemptId", ""), .record = {{"outputDir", out.string()}}, .resumed = resumed}, ctx);
  };
  server.add("convert", [&](const Json& p, sidecar::CommandContext& ctx) { return run(p, nullptr, ctx); });
  server.add("resume_run", [&](const Json& p, sidecar::CommandContext& ctx) {
    return service.resume_run(p, [&](const Json& request, const sidecar::StoredRun* stored) { return run(request, stored, ctx); });
  });

  // What becomes of each row in the first run and in the resume of that run once it was cut off.
  struct Case {
    std::string name;
    std::string output;  // below `out` unless it climbs out
    bool skip;
    std::string first, first_detail;
    std::string after;  // what happens to its output between the runs: "", "rewrite", "remove"
    std::string resumed, resumed_detail;
    int encodes;  // over both runs
  };
  const Case cases[] = {
      {"kept", "a.txt", false, "completed", "", "", "completed", sidecar::kKeptFromInterruptedRun, 1},
      {"rewritten", "b.txt", false, "completed", "", "rewrite", "completed", "", 2},
      {"removed", "sub/c.txt", false, "completed", "", "remove", "completed", "", 2},
      {"outside", "../elsewhere/d.txt", false, "failed", sidecar::kOutputOutsideFolder, "", "failed", sidecar::kOutputOutsideFolder, 0},
      {"skipped", "e.txt", true, "skipped", "Skipped: left out.", "", "skipped", "Skipped: left out.", 0},
  };
  Json rows = Json::array();
  for (const auto& c : cases) rows.push_back({{"input", c.name}, {"output", (out / c.output).string()}, {"skip", c.skip}});
  fs::create_directories(out / "sub");

  Json first = server.call("convert", {{"rows", rows}, {"attemptId", "attempt-1"}});
  ASSERT_TRUE(first.contains("runId")) << first.dump();
  EXPECT_EQ(first["completed"], 3);
  EXPECT_EQ(first["failed"], 1);
  EXPECT_EQ(first["skipped"], 1);

  // The page hears each row once, as the result record holds it.
  ::close(events_fd);
  std::map<std::string, Json> heard;
  std::ifstream events(dir / "events.jsonl");
  for (std::string line; std::getline(events, line);) {
    Json e = Json::parse(line);
    if (e.value("event", "") == "convert-progress") heard[e["payload"]["item"]["input"]] = e["payload"]["item"];
  }

  // A kill leaves the run's record "running" under an engine that is gone; an output changes or goes.
  const fs::path runs = *sidecar::runs_dir("convert-test");
  const fs::path record = runs / (first["runId"].get<std::string>() + ".json");
  Json stored = Json::parse(contents_of(record));
  stored["status"] = "running";
  std::ofstream(record) << stored.dump();
  for (const auto& c : cases) {
    if (c.after == "rewrite") std::ofstream(out / c.output) << "changed by hand since";
    if (c.after == "remove") fs::remove(out / c.output);
  }
  EXPECT_EQ(service.list_runs(Json::object())["runs"][0]["state"], "interrupted");
  Json resumed = server.call("resume_run", {{"runId", first["runId"]}, {"attemptId", "attempt-2"}});
  EXPECT_EQ(resumed["runId"], first["runId"]);

  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const Json& a = first["results"][i];
    const Json& b = resumed["results"][i];
    EXPECT_EQ(a["status"], c.first);
    EXPECT_EQ(a.value("detail", ""), c.first_detail);
    EXPECT_EQ(b["status"], c.resumed);
    EXPECT_EQ(b.value("detail", ""), c.resumed_detail);
    EXPECT_EQ(encodes[c.name], c.encodes);
    EXPECT_EQ(heard[c.name], a) << "the progress event carries the row's result record";
    for (const char* key : {"input", "output", "status", "durationMs"}) EXPECT_TRUE(b.contains(key)) << key;
    if (c.resumed == "completed") {
      EXPECT_EQ(contents_of(out / c.output), c.name + " #" + std::to_string(c.encodes));
    }
  }
  EXPECT_FALSE(fs::exists(dir.path() / "elsewhere" / "d.txt"));
  // Closed again, the run is no longer one to resume.
  EXPECT_THROW(server.call("resume_run", {{"runId", first["runId"]}}), sidecar::CommandError);
  ::close(no_input);
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("VORN_APP_DATA_NAMESPACE");
}

// The engine shut down mid-run (the app closing) is no cancel: the run is left as interrupted, as a
// kill leaves it, and its resume converts only the rows it had not finished.
TEST(ConvertService, ARunStoppedByTheEnginesShutdownIsInterruptedAndResumedForTheRestOnly) {
  test_support::TempDir dir("convert-service-shutdown");
  ASSERT_TRUE(dir.ok());
  ::setenv("XDG_DATA_HOME", (dir.path() / "data").c_str(), 1);
  ::setenv("VORN_APP_DATA_NAMESPACE", "Vorn-Test", 1);
  const fs::path out = dir.path() / "out";
  fs::create_directories(out);
  int no_input = ::open("/dev/null", O_RDONLY);
  int no_output = ::open("/dev/null", O_WRONLY);
  sidecar::Server server(no_input, no_output);
  sidecar::ConvertService service("shutdown-test", "convert", "A conversion is already running.", "files", {.per_row = true});
  std::map<std::string, int> encodes;
  Json rows = Json::array();
  for (const char* name : {"a", "b", "c", "d"}) rows.push_back({{"input", name}, {"output", (out / (std::string(name) + ".txt")).string()}});

  auto token = std::make_shared<sidecar::CancelToken>();
  server.add("convert", [&](const Json& p, sidecar::CommandContext& ctx) {
    WritingDriver driver(p["rows"], out.string(), encodes);
    // The shutdown comes while the second row is written.
    driver.one_at_a_time([&](std::size_t i) {
      if (i == 1) token->cancel("shutdown");
    });
    return service.run(driver, {.attempt_id = "attempt-1", .record = {{"outputDir", out.string()}}}, ctx);
  });
  server.add("resume_run", [&](const Json& p, sidecar::CommandContext& ctx) {
    return service.resume_run(p, [&](const Json& request, const sidecar::StoredRun* stored) {
      WritingDriver driver(request["rows"], out.string(), encodes);
      return service.run(driver, {.attempt_id = request.value("attemptId", ""), .resumed = stored}, ctx);
    });
  });

  Json stopped = server.call("convert", {{"rows", rows}}, token);
  EXPECT_EQ(stopped.value("interruptedReason", ""), "shutdown");
  EXPECT_FALSE(stopped.value("cancelled", false)) << stopped.dump();
  EXPECT_EQ(stopped["completed"], 2);
  Json listed = service.list_runs(Json::object())["runs"][0];
  EXPECT_EQ(listed["state"], "interrupted") << listed.dump();
  EXPECT_EQ(listed["finished"], 2);

  Json resumed = server.call("resume_run", {{"runId", stopped["runId"]}, {"attemptId", "attempt-2"}});
  EXPECT_EQ(resumed["completed"], 4);
  for (const char* name : {"a", "b", "c", "d"}) EXPECT_EQ(encodes[name], 1) << name << " was converted once";
  EXPECT_EQ(service.list_runs(Json::object())["runs"][0]["state"], "finished");
  ::close(no_input);
  ::close(no_output);
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("VORN_APP_DATA_NAMESPACE");
}

}  // namespace
