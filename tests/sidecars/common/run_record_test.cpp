// The runs the converting engines keep on disk: rows recorded as they finish (a torn last line is no
// row), a run left running by an engine that is gone reads as interrupted, and a resume keeps a row's
// output only while it is the very file the row recorded; names that are not UTF-8 come back as their
// bytes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <ctime>
#include <fstream>

#include "common/run_record.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using sidecar::Json;

void write(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Sets a file's modification time to `seconds` after the epoch (what a copy that keeps times does).
void set_mtime(const fs::path& path, long seconds) {
  struct timeval times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimes(path.c_str(), times), 0);
}

TEST(RunRecord, RowsAreKeptAsTheyFinishAndATornLastLineIsNoRow) {
  test_support::TempDir dir("run-record");
  write(dir / "a.png", "aaaa");
  write(dir / "b.png", "bb");
  {
    sidecar::RowLog log(dir / "r.rows");
    log.row_finished(0, dir / "a.png");
    log.row_finished(3, dir / "b.png");
    log.row_finished(4, dir / "gone.png");  // not a file: nothing is recorded
  }
  std::ofstream(dir / "r.rows", std::ios::app) << R"({"row":5,"path":"/x/half)";
  auto rows = sidecar::RowLog::read(dir / "r.rows");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].path, dir / "a.png");
  EXPECT_EQ(rows[0].size, 4u);
  EXPECT_EQ(rows[3].path, dir / "b.png");
  EXPECT_TRUE(rows[0].still_there());
}

TEST(RunRecord, NamesThatAreNotUtf8ComeBackAsTheirBytes) {
  test_support::TempDir dir("run-record");
  const fs::path source = dir / "caf\xE9 source.wav", output = dir / "caf\xE9.png";
  write(output, "png");
  std::string id = sidecar::new_run_id();
  {
    auto run = sidecar::RunRecord::start(dir / "runs", id, {{"rows", Json::array({{{"input", source.string()}}})}});
    ASSERT_NE(run, nullptr);
    run->row_finished(0, output);
  }
  auto stored = sidecar::load_run(dir / "runs", id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->record["request"]["rows"][0]["input"], source.string()) << "a resume reads the very source";
  EXPECT_EQ(sidecar::kept_output(*stored, 0, output), output.string()) << "the finished output is known again";
}

TEST(RunRecord, AFinishedOutputIsKeptOnlyWhileItIsTheFileItRecorded) {
  test_support::TempDir dir("run-record");
  fs::path runs = dir / "runs";
  fs::path same = dir / "same.png", rewritten = dir / "rewritten.png", removed = dir / "removed.png", late = dir / "late.png", older = dir / "older.png";
  for (const auto& f : {same, rewritten, removed}) write(f, "1234");
  write(older, "there before the run");
  set_mtime(older, 1000000000);
  std::string id = sidecar::new_run_id();
  {
    auto run = sidecar::RunRecord::start(runs, id, {{"attemptId", "attempt-1"}, {"rows", Json::array({1, 2, 3, 4, 5})}});
    ASSERT_NE(run, nullptr);
    run->row_finished(0, same);
    run->row_finished(1, rewritten);
    run->row_finished(2, removed);
    // Still running in this engine.
    EXPECT_EQ(sidecar::load_run(runs, id)->state, "running");
    // Row 3 is written but the engine stops before recording it; row 4's name holds an older file.
    write(late, "5678");
    // (the file system's clock is coarser than the record's: a time well after the start)
    set_mtime(late, static_cast<long>(std::time(nullptr)) + 60);
  }
  write(rewritten, "4321");
  set_mtime(rewritten, 1000000000);
  fs::remove(removed);

  auto stored = sidecar::load_run(runs, id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->state, "interrupted") << "left running by an engine that is gone";
  Json summary = sidecar::run_summary(*stored);
  EXPECT_EQ(summary["attemptId"], "attempt-1");
  EXPECT_EQ(summary["total"], 5);
  EXPECT_EQ(summary["finished"], 1) << "only the output still as it was recorded";
  const std::pair<std::size_t, fs::path> cases[] = {{0, same}, {1, rewritten}, {2, removed}, {3, late}, {4, older}};
  std::vector<std::optional<std::string>> kept;
  for (const auto& [index, planned] : cases) kept.push_back(sidecar::kept_output(*stored, index, planned));
  EXPECT_EQ(kept, (std::vector<std::optional<std::string>>{same.string(), std::nullopt, std::nullopt, late.string(), std::nullopt}));

  // A resume takes the record over under the new attempt; closed, the run is finished.
  {
    auto resumed = sidecar::RunRecord::resume(runs, id, "attempt-2");
    ASSERT_NE(resumed, nullptr);
    EXPECT_EQ(sidecar::load_run(runs, id)->state, "running");
    resumed->close("finished", {{"completed", 5}});
  }
  stored = sidecar::load_run(runs, id);
  EXPECT_EQ(stored->state, "finished");
  EXPECT_EQ(sidecar::run_summary(*stored)["attemptId"], "attempt-2");
  // Ids from a request name no other file.
  EXPECT_FALSE(sidecar::load_run(runs, "../" + id));
  EXPECT_FALSE(sidecar::valid_run_id("run-1/../../x"));
}

}  // namespace
