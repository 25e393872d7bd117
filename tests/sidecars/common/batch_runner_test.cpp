// The engines' shared batch work: the batch runner over fake jobs (slots, coalesced progress, pause,
// resume, cancel, records, a kill in the middle of writing), ffmpeg's streamed progress and the typed
// payload reader's refusals.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/batch_runner.hpp"
#include "common/child_process.hpp"
#include "common/ffmpeg_driver.hpp"
#include "common/protocol.hpp"
#include "common/worker_stats.hpp"
#include "support/temp_dir.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using sidecar::BatchItem;
using sidecar::BatchRunner;
using sidecar::ItemOutcome;
using sidecar::ItemStatus;
using sidecar::Json;

namespace {

// The scheduler state letter of a process ('R', 'S', 'T' for stopped ...), or 0 when it is gone.
char process_state(pid_t pid) {
  // The path names a process by its number. If the process is gone the file doesn't open, text
  // stays empty and the result is 0. One that has ended but was not yet waited for still has this
  // file and gives 'Z'.
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The program's name stands in parentheses and may itself hold spaces or a ')', so the search
  // runs from the end. In "42 (sh) R 1" the last ')' is at 6 and the state letter at 8.
  auto close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() ? 0 : text[close + 2];
}

// Polls every 10 ms, so the condition is called many times and must be cheap to repeat.
template <class F>
bool eventually(F f, std::chrono::milliseconds limit = 5s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last look after the deadline, so a condition that came true during the final sleep still
  // counts.
  return f();
}

}  // namespace

TEST(SidecarBatchRunner, RunsOnItsSlotsCoalescesProgressAndPausesAndResumes) {
  // The jobs run on two slots at once and the driver reads while they write, so these are atomic.
  // Six items of ten steps make sixty in all.
  std::atomic<int> steps{0}, running{0}, most{0};
  std::vector<sidecar::BatchProgress> reports;
  std::mutex reports_mu;
  std::vector<std::size_t> recorded;
  sidecar::BatchOptions options;
  options.slots = 2;
  options.progress_interval = 50ms;
  options.group = "convert-test";
  options.on_progress = [&](const sidecar::BatchProgress& p) {
    std::lock_guard lock(reports_mu);
    reports.push_back(p);
  };
  options.on_record = [&](const sidecar::BatchRecord& r) { recorded.push_back(r.index); };
  BatchRunner runner(options);

  // run() holds the test's own thread until the batch ends, so pausing and resuming have to come
  // from another one.
  std::thread driver([&] {
    // Five steps done proves the batch is under way; a pause sent before that could find no runner
    // in the group and return 0.
    ASSERT_TRUE(eventually([&] { return steps.load() >= 5; }));
    EXPECT_EQ(BatchRunner::pause_group("convert-test"), 1u);
    EXPECT_FALSE(runner.pause());  // already paused
    std::this_thread::sleep_for(50ms);  // steps under way finish
    // A job already past its pause check still adds one step about 10 ms later, so the count is
    // taken only after the wait above. Taken at once, it could rise and look like work done while
    // paused.
    int held = steps.load();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(steps.load(), held) << "work went on while paused";
    EXPECT_TRUE(runner.snapshot().paused);
    EXPECT_EQ(BatchRunner::resume_group("convert-test"), 1u);
  });
  auto records = runner.run(6, [&](BatchItem& item) -> ItemOutcome {
    int now = ++running;
    // Raises the highest count seen without a lock. A failed exchange loads the current value into
    // seen, and the loop ends once now is no longer higher, so a slower thread can't lower it.
    for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
    }
    for (int i = 1; i <= 10; ++i) {
      // A true result means stop working. Breaking out rather than returning keeps the decrement
      // below in the path.
      if (item.wait_while_paused()) break;
      std::this_thread::sleep_for(10ms);
      ++steps;
      item.progress(i / 10.0);
    }
    // Comes before the throw for item 4. Left until after it, the count would stay one too high
    // and a later item could push the maximum to 3.
    --running;
    if (item.index() == 4) throw std::runtime_error("disk full");
    return {ItemStatus::Completed, {}, {{"n", item.index()}}};
  });
  driver.join();

  // Exactly 2 says both that the slots worked at the same time and that no third job joined them.
  EXPECT_EQ(most.load(), 2);
  ASSERT_EQ(records.size(), 6u);
  for (std::size_t i = 0; i < 6; ++i) {
    // Records stand in item order, whatever order the two slots finished them in.
    EXPECT_EQ(records[i].index, i);
    EXPECT_EQ(records[i].status, i == 4 ? ItemStatus::Failed : ItemStatus::Completed);
  }
  EXPECT_EQ(records[4].detail, "disk full");
  EXPECT_EQ(records[5].data["n"], 5);
  EXPECT_EQ(recorded.size(), 6u);
  EXPECT_FALSE(runner.paused());
  // Sixty steps were reported in far fewer coalesced reports; the last one is the end.
  ASSERT_FALSE(reports.empty());
  // Each slot has about 300 ms of steps and the pause adds about 350 ms. One report per 50 ms
  // makes about 13, so 40 leaves room for a slow machine and still tells them from sixty.
  EXPECT_LT(reports.size(), 40u);
  EXPECT_EQ(reports.back().finished, 6u);
  EXPECT_EQ(reports.back().completed, 5u);
  EXPECT_EQ(reports.back().failed, 1u);
  // A failed item counts as finished, so the fraction reaches 1.0 with only five completed.
  EXPECT_DOUBLE_EQ(reports.back().fraction, 1.0);
  EXPECT_EQ(BatchRunner::pause_group("convert-test"), 0u);  // no longer running
}

TEST(SidecarBatchRunner, PauseStopsTheSlotProcessAndCancelEndsItAndLeavesTheRestUnstarted) {
  sidecar::CancelToken token;
  std::atomic<pid_t> child{-1};
  sidecar::BatchOptions options;
  // With one slot, the endless child of item 0 keeps items 1 to 3 from starting before the cancel.
  options.slots = 1;
  options.cancel = &token;
  BatchRunner runner(options);
  std::thread driver([&] {
    ASSERT_TRUE(eventually([&] { return child.load() > 0; }));
    pid_t pid = child.load();
    ASSERT_TRUE(runner.pause());
    EXPECT_TRUE(eventually([&] { return process_state(pid) == 'T'; })) << "the busy child was not stopped";
    ASSERT_TRUE(runner.resume());
    EXPECT_TRUE(eventually([&] { return process_state(pid) != 'T'; }));
    ASSERT_TRUE(runner.pause());  // cancelled while paused: still ends at once
    // The child is stopped at this moment, and a stopped process acts on few signals besides
    // SIGKILL until it is continued.
    token.cancel("user");
  });
  auto start = std::chrono::steady_clock::now();
  auto records = runner.run(4, [&](BatchItem& item) -> ItemOutcome {
    sidecar::ChildOptions o;
    o.timeout = 0ms;
    o.cancel = item.cancel_token();
    o.own_group = true;
    o.on_process = [&](pid_t pid) {
      // Hands the process to the runner, so that its pause reaches the child and not just the
      // job's thread. The test's own copy keeps the last positive id, for the check after the run.
      item.attach_process(pid);
      if (pid > 0) child = pid;
    };
    auto r = sidecar::run_child({"/bin/sh", "-c", "while :; do :; done"}, o);
    // The job itself reports Failed when its child is ended, yet the record is expected to say
    // Cancelled: the cancel outweighs what the job returned.
    if (!r.ok()) return {ItemStatus::Failed, "busy loop ended", {}};
    return {};
  });
  driver.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0].status, ItemStatus::Cancelled);
  for (int i = 1; i < 4; ++i) EXPECT_EQ(records[i].status, ItemStatus::NotStarted) << i;
  // 0 needs the child to have been waited for as well as ended, since an unreaped one would still
  // show a state.
  EXPECT_EQ(process_state(child.load()), 0) << "the child outlived its cancel";
}

TEST(SidecarBatchRunner, AKillInTheMiddleOfWritingLeavesNoFileUnderAFinalName) {
  test_support::TempDir dir("batch-kill");
  ASSERT_TRUE(dir.ok());
  // Each file is 512 KiB and takes at least 40 ms to write, which gives the kill a wide window.
  constexpr std::size_t kChunk = 64 * 1024, kChunks = 8;
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The forked copy runs the batch and leaves by _exit, so it never goes on into the remaining
  // tests or the parent's clean-up of the folder.
  if (pid == 0) {
    sidecar::BatchOptions options;
    options.slots = 3;
    BatchRunner runner(options);
    runner.run(40, [&](BatchItem& item) -> ItemOutcome {
      sidecar::PendingOutput out(dir.path() / ("out-" + std::to_string(item.index()) + ".bin"));
      std::ofstream f(out.temp(), std::ios::binary);
      std::string chunk(kChunk, static_cast<char>('a' + item.index() % 26));
      for (std::size_t i = 0; i < kChunks; ++i) {
        f.write(chunk.data(), chunk.size());
        // Each chunk goes to the file at once, so a kill leaves a file that is really cut short,
        // not one whose bytes were still in the stream's buffer.
        f.flush();
        std::this_thread::sleep_for(5ms);
      }
      f.close();
      if (auto e = out.commit(false)) return {ItemStatus::Failed, *e, {}};
      return {};
    });
    ::_exit(0);
  }
  // Counts finished files by their names alone; a temporary name adds nothing.
  auto finals = [&] {
    int n = 0;
    for (const auto& e : fs::directory_iterator(dir.path()))
      n += sidecar::is_pending_output_name(e.path().filename().string()) ? 0 : 1;
    return n;
  };
  // Four finished files out of forty means that commits do happen and that much of the batch is
  // still ahead when the signal is sent.
  ASSERT_TRUE(eventually([&] { return finals() >= 4; }));
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Ended by the signal, not by finishing: without this, a batch that ran to its end would pass
  // the size check and prove nothing.
  ASSERT_TRUE(WIFSIGNALED(status));

  int pending = 0, complete = 0;
  for (const auto& e : fs::directory_iterator(dir.path())) {
    std::string name = e.path().filename().string();
    if (sidecar::is_pending_output_name(name)) {
      ++pending;
      continue;
    }
    EXPECT_EQ(fs::file_size(e.path()), kChunk * kChunks) << name << " is under its final name but not whole";
    ++complete;
  }
  EXPECT_GE(complete, 4);
  EXPECT_GE(pending, 1) << "the kill did not land while a file was being written";
}

TEST(SidecarBatchRunner, ACommitNeverReplacesAFileUnlessAskedAndADiscardLeavesNothing) {
  test_support::TempDir dir("pending-output");
  ASSERT_TRUE(dir.ok());
  fs::path target = dir.path() / "song.mp3";
  std::ofstream(target) << "existing";
  {
    sidecar::PendingOutput out(target);
    EXPECT_EQ(out.temp().extension(), ".mp3");  // the muxer is chosen by extension
    EXPECT_TRUE(sidecar::is_pending_output_name(out.temp().filename().string()));
    std::ofstream(out.temp()) << "new";
    // A refused commit returns its reason and keeps the temporary file, which is why the commit
    // that may replace can still succeed below.
    EXPECT_TRUE(out.commit(false).has_value());
    std::ifstream in(target);
    std::string kept;
    in >> kept;
    EXPECT_EQ(kept, "existing");
    EXPECT_FALSE(out.commit(true).has_value());
  }
  std::ifstream in(target);
  std::string now;
  in >> now;
  EXPECT_EQ(now, "new");
  {
    // Never committed, so leaving the scope must remove the temporary file.
    sidecar::PendingOutput dropped(dir.path() / "other.flac");
    std::ofstream(dropped.temp()) << "half";
  }
  // Only song.mp3 is left: neither the replaced output nor the dropped one has left a temporary
  // file.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
  // Near misses of a temporary name must not be taken for one.
  for (const char* name : {"song.mp3", ".part-1-2", "a.part-x-1.mp3", "..part-1-.mp3"})
    EXPECT_FALSE(sidecar::is_pending_output_name(name)) << name;
}

TEST(SidecarBatchRunner, ATemporaryFileReplacedByALinkIsNeitherWrittenThroughNorRenamedIntoPlace) {
  test_support::TempDir dir("pending-link");
  ASSERT_TRUE(dir.ok());
  fs::path victim = dir.path() / "victim.txt", target = dir.path() / (std::string(246, 'n') + ".mp3");  // a 250-byte name
  std::ofstream(victim) << "precious";
  sidecar::PendingOutput out(target);
  // Common Linux file systems allow 255 bytes in a name, so a temporary name built by adding to
  // this 250-byte one could fail to be created.
  EXPECT_LT(out.temp().filename().string().size(), 100u);
  sidecar::PendingOutput other(target);
  // Two outputs for the same target must not share a temporary file, or each would write over the
  // other.
  EXPECT_NE(out.temp(), other.temp());
  // Someone with a hand in the folder swaps the temporary name for a link: writers still reach the
  // file that was made, by descriptor, and the commit refuses to put the link in place.
  fs::remove(out.temp());
  fs::create_symlink(victim, out.temp());
  std::ofstream(out.in_process_path()) << "in process";
  sidecar::ChildOptions o;
  // The child gets the open file itself, so its shell writes through kChildPath to the file that
  // was made and never looks up the swapped name.
  o.output_fd = out.fd();
  auto r = sidecar::run_child({"/bin/sh", "-c", std::string("printf child >> ") + sidecar::PendingOutput::kChildPath}, o);
  EXPECT_TRUE(r.ok()) << r.err;
  std::ifstream written(out.in_process_path());
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(written), {}), "in processchild");
  auto refused = out.commit(true);
  ASSERT_TRUE(refused.has_value());
  EXPECT_NE(refused->find("replaced"), std::string::npos) << *refused;
  // symlink_status looks at the name itself, so a link put in place would count as existing too.
  EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
  std::ifstream in(victim);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "precious");
  // The other one was left alone: it commits under the long name.
  std::ofstream(other.in_process_path()) << "whole";
  EXPECT_FALSE(other.commit(false).has_value());
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target)));
}

TEST(SidecarBatchRunner, PrivateWorkFoldersAreNeverALinkNorLeftOpenToOthers) {
  test_support::TempDir dir("work-dirs");
  ASSERT_TRUE(dir.ok());
  fs::path elsewhere = dir.path() / "elsewhere";
  fs::create_directories(elsewhere);
  std::string uid = std::to_string(::geteuid());
  fs::create_symlink(elsewhere, dir.path() / ("vorn-linked-" + uid));
  fs::create_directories(dir.path() / ("vorn-open-" + uid));
  fs::permissions(dir.path() / ("vorn-open-" + uid), fs::perms::all);
  const char* saved = std::getenv("TMPDIR");
  // Copied before the change, because setenv may invalidate the text that getenv returned.
  std::string before = saved ? saved : "";
  ::setenv("TMPDIR", dir.path().c_str(), 1);
  fs::path linked = sidecar::private_work_dir("vorn-linked"), open = sidecar::private_work_dir("vorn-open");
  // Restored before any check, and unset again if it was unset, so later tests see the environment
  // they began with.
  saved ? ::setenv("TMPDIR", before.c_str(), 1) : ::unsetenv("TMPDIR");
  // The name held by the link is passed over for another one in the same folder.
  EXPECT_NE(linked, dir.path() / ("vorn-linked-" + uid));
  EXPECT_EQ(linked.parent_path(), dir.path());
  for (const auto& d : {linked, open}) {
    auto st = fs::symlink_status(d);
    EXPECT_TRUE(fs::is_directory(st)) << d;
    EXPECT_EQ(st.permissions() & fs::perms::all, fs::perms::owner_all) << d;
  }
  // The folder that was open to everyone is kept under its own name, with its permissions narrowed
  // to the owner.
  EXPECT_EQ(open, dir.path() / ("vorn-open-" + uid));
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

// Work done in the engine's own thread is measured as that thread's, not as the whole engine's: two
// slots, one thread busy and one asleep, report about one core and about nothing.
// The figure is the thread's own: a busy thread's slot shows about the processor time that thread used
// (measured apart, through its own clock, over the same time), and an idle thread's slot shows nothing,
// however busy the rest of the process is (the whole process's figure would show in both). The time
// is measured rather than assumed, so that a loaded machine that gives the busy thread little of a
// core still passes.
TEST(SidecarBatchRunner, ASlotWorkingInProcessReportsItsOwnThreadsProcessorUse) {
  std::atomic<pid_t> busy_id{0}, idle_id{0};
  std::atomic<bool> stop{false};
  std::thread busy([&] {
    busy_id = static_cast<pid_t>(::gettid());
    // volatile makes every addition a real one, so the loop can't be optimised away.
    volatile std::uint64_t n = 0;
    while (!stop) ++n;
  });
  std::thread idle([&] {
    idle_id = static_cast<pid_t>(::gettid());
    while (!stop) std::this_thread::sleep_for(5ms);
  });
  while (!busy_id || !idle_id) std::this_thread::sleep_for(1ms);
  clockid_t busy_clock{};
  ASSERT_EQ(::pthread_getcpuclockid(busy.native_handle(), &busy_clock), 0);
  auto busy_seconds = [&] {
    timespec t{};
    ::clock_gettime(busy_clock, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
  };
  sidecar::BatchProgress progress;
  progress.total = 2;
  progress.slots = {{0, 0, -1, busy_id.load(), 0}, {1, 1, -1, idle_id.load(), 0}};
  sidecar::WorkerStatsMeter meter(2, nullptr);
  // The first reading sets the starting point; use is a difference between two readings, so the
  // measured time starts right after it.
  meter.next(progress);
  const auto from = std::chrono::steady_clock::now();
  const double used_before = busy_seconds();
  // At least half a second, and until the busy thread has had 300 ms of processor time (at most 10 s).
  while (std::chrono::steady_clock::now() - from < 500ms ||
         (busy_seconds() - used_before < 0.3 && std::chrono::steady_clock::now() - from < 10s))
    std::this_thread::sleep_for(20ms);
  Json stats = meter.next(progress);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
  // Processor time over elapsed time: 0.45 s used in 0.5 s gives 90. It is read before stop is
  // set, since the clock belongs to a living thread.
  const double used_pct = (busy_seconds() - used_before) / wall * 100;
  stop = true;
  busy.join();
  idle.join();
  EXPECT_EQ(stats["slots"][0]["pid"], busy_id.load());
  EXPECT_NEAR(stats["slots"][0].value("cpuPct", 0.0), used_pct, 25.0) << stats.dump();
  // The default of 100 makes a missing figure fail here instead of passing as idle.
  EXPECT_LT(stats["slots"][1].value("cpuPct", 100.0), 10.0) << stats.dump();
}

TEST(SidecarFfmpegDriver, StreamsProgressBlocksAndNamesTheFailure) {
  std::vector<sidecar::FfmpegProgress> blocks;
  sidecar::FfmpegProgressParser parser([&](const sidecar::FfmpegProgress& p) { blocks.push_back(p); });
  for (const char* line : {"frame=0", "total_size=N/A", "out_time_us=N/A", "speed=N/A", "progress=continue",
                           "total_size=4096", "out_time_us=1500000", "out_time=00:00:01.500000", "speed=12.5x",
                           "progress=end", "garbage"})
    parser.line(line);
  // A block is handed over at its "progress=" line, so these lines make two, and the stray last
  // one adds none.
  ASSERT_EQ(blocks.size(), 2u);
  // "N/A" reads as -1, which keeps an unknown time apart from a real 0.
  EXPECT_EQ(blocks[0].out_time_us, -1);
  EXPECT_FALSE(blocks[0].end);
  EXPECT_EQ(blocks[1].out_time_us, 1500000);
  EXPECT_EQ(blocks[1].total_size, 4096);
  EXPECT_DOUBLE_EQ(blocks[1].speed, 12.5);
  EXPECT_TRUE(blocks[1].end);

  std::string ffmpeg = sidecar::find_program("ffmpeg");
  // Only the live runs below need the program; the parser has been checked by now.
  if (ffmpeg.empty()) GTEST_SKIP() << "ffmpeg is not installed";
  test_support::TempDir dir("ffmpeg-driver");
  std::vector<sidecar::FfmpegProgress> live;
  pid_t seen = 0;
  sidecar::FfmpegRunOptions o;
  o.on_progress = [&](const sidecar::FfmpegProgress& p) { live.push_back(p); };
  o.on_process = [&](pid_t pid) {
    if (pid > 0) seen = pid;
  };
  auto r = sidecar::run_ffmpeg(ffmpeg, {"-f", "lavfi", "-i", "sine=frequency=440:duration=2", "-y", dir / "tone.wav"}, o);
  ASSERT_TRUE(r.ok()) << r.err;
  EXPECT_GT(seen, 0);
  ASSERT_FALSE(live.empty());
  EXPECT_TRUE(live.back().end);
  // The time is in microseconds, so the two-second tone should end near 2000000.
  EXPECT_NEAR(live.back().out_time_us / 1e6, 2.0, 0.05);

  std::ofstream(dir / "broken.mp3") << "not audio at all";
  auto bad = sidecar::run_ffmpeg(ffmpeg, {"-i", dir / "broken.mp3", "-y", dir / "out.wav"}, {});
  EXPECT_FALSE(bad.ok());
  EXPECT_NE(sidecar::ffmpeg_failure(bad).find("broken.mp3"), std::string::npos) << sidecar::ffmpeg_failure(bad);
}

TEST(SidecarPayload, ReadsTypedMembersAndRefusesInOneForm) {
  Json payload = {{"name", "x"}, {"count", 7}, {"flag", true}, {"ratio", 0.5}, {"list", {"a", "b"}},
                  {"mode", "fast"}, {"options", {{"depth", "deep"}}}};
  sidecar::Payload p(payload);
  EXPECT_EQ(p.text("name"), "x");
  EXPECT_EQ(p.integer("count", 0, 0, 10), 7);
  EXPECT_EQ(p.integer("absent", 3, 0, 10), 3);
  EXPECT_TRUE(p.flag("flag", false));
  EXPECT_DOUBLE_EQ(p.number("ratio", 0, 0, 1), 0.5);
  EXPECT_EQ(p.texts("list", true).size(), 2u);
  EXPECT_EQ(p.choice("mode", {"fast", "slow"}, "slow"), "fast");
  // Null is accepted as empty, while the last refusal below shows that an array is not.
  EXPECT_FALSE(sidecar::Payload(Json()).has("name"));  // no payload reads as an empty one

  // A read that doesn't throw gives "(accepted)", which matches no expected text, so a missing
  // refusal shows up as a failed comparison.
  auto refusal = [&](const std::function<void()>& read) {
    try {
      read();
    } catch (const sidecar::CommandError& e) {
      return e.message;
    }
    return std::string("(accepted)");
  };
  // Each message names the member and what was wanted: 7 is outside 0 to 5, and 0.5 is no whole
  // number. Inside a nested object the name carries its path, as in "options.depth".
  const std::pair<std::function<void()>, std::string> cases[] = {
      {[&] { p.text("count"); }, "Invalid payload: \"count\" must be a non-empty text."},
      {[&] { p.integer("count", 0, 0, 5); }, "Invalid payload: \"count\" must be a whole number from 0 to 5."},
      {[&] { p.integer("ratio", 0, 0, 5); }, "Invalid payload: \"ratio\" must be a whole number from 0 to 5."},
      {[&] { p.flag("name", false); }, "Invalid payload: \"name\" must be true or false."},
      {[&] { p.number("ratio", 0, 1, 2); }, "Invalid payload: \"ratio\" must be a number from 1 to 2."},
      {[&] { p.texts("absent", true); }, "Invalid payload: \"absent\" must be a list of texts."},
      {[&] { p.choice("mode", {"a", "b", "c"}, "a"); }, "Invalid payload: \"mode\" must be one of \"a\", \"b\" or \"c\"."},
      {[&] { p.object("name"); }, "Invalid payload: \"name\" must be an object."},
      {[&] { p.object("options").flag("depth", false); }, "Invalid payload: \"options.depth\" must be true or false."},
      {[&] { sidecar::Payload{Json::array()}; }, "Invalid payload: expected an object."},
  };
  for (const auto& [read, text] : cases) EXPECT_EQ(refusal(read), text);
}
