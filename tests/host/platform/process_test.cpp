// Child processes through real programs: line splitting, stdin deadlines, group kill, reaping.
#include "host/process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "host/json.hpp"
#include "support/process_gone.hpp"

namespace process = host::process;
using namespace std::chrono_literals;
using test_support::gone;

namespace {

// VORN_TEST_BIN_DIR must be a string defined by the build. The fake-sidecar program has to be in
// that folder before these tests run, or each spawn below that uses it fails.
const std::string kFake = std::string(VORN_TEST_BIN_DIR) + "/fake-sidecar";

// The script travels as JSON text in a single environment variable, so each test describes its
// child's behaviour in place and needs no program of its own.
process::SpawnOptions fake(const host::Json& steps) {
  process::SpawnOptions o;
  o.program = kFake;
  o.env = {{"FAKE_SIDECAR_STEPS", steps.dump()}};
  return o;
}

// Polls every 10 ms, so `f` can run many times and must bear repeating. The check after the loop
// counts a condition that came true during the last sleep, and runs `f` once even when the limit
// is zero.
bool eventually(const std::function<bool()>& f, std::chrono::milliseconds limit = 3000ms) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return f();
}

// Gathers a child's output events under a lock, since they may arrive on another thread. The
// handler keeps a bare `this`, so the collector must outlive the delivery. Tests read `events`
// unlocked after wait() succeeds, which holds only because Terminated is the last event.
struct Collector {
  std::mutex mu;
  std::vector<process::OutputEvent> events;
  bool done = false;
  process::OutputHandler handler() {
    return [this](process::OutputEvent e) {
      std::lock_guard lock(mu);
      // The kind is read before the event is moved away on the next line. Both changes happen
      // under one lock, so a waiter that sees `done` also finds the Terminated event stored.
      done = done || e.kind == process::OutputKind::Terminated;
      events.push_back(std::move(e));
    };
  }
  bool wait() {
    return eventually([&] {
      std::lock_guard lock(mu);
      return done;
    });
  }
};

}  // namespace

TEST(LineSplitter, CutsAtLineFeedsAndAtCarriageReturnsWithoutAWaitingLineFeed) {
  struct Case {
    std::vector<std::string> chunks;
    std::vector<std::string> lines;
    std::string rest;
  };
  const Case cases[] = {
      {{"a\nb\n"}, {"a\n", "b\n"}, ""},
      {{"a\r\nb"}, {"a\r\n"}, "b"},
      {{"a\rb\r"}, {"a\r", "b\r"}, ""},
      {{"par", "tial\nne", "xt"}, {"partial\n"}, "next"},
      // A carriage return that ends a chunk has no line feed waiting after it.
      {{"a\r", "\nb\n"}, {"a\r", "\n", "b\n"}, ""},
      {{"\n\n"}, {"\n", "\n"}, ""},
      {{""}, {}, ""},
      // A chunk that is one whole line is handed over as it is; the splitter goes on after it.
      {{"a\n", "b\nc", "\n", "d"}, {"a\n", "b\n", "c\n"}, "d"},
  };
  for (const auto& c : cases) {
    process::LineSplitter s;
    std::vector<std::string> lines;
    // One splitter takes all chunks of a case, so an unfinished piece carries over: "par" waits,
    // "tial\nne" completes "partial\n", and "ne" joins "xt" to be returned by finish().
    for (const auto& chunk : c.chunks) s.feed(chunk, [&](std::string l) { lines.push_back(std::move(l)); });
    EXPECT_EQ(lines, c.lines) << c.chunks.front();
    EXPECT_EQ(s.finish(), c.rest) << c.chunks.front();
  }
}

// A line of megabytes, as an engine answers a scan, fed 64 KiB at a time: every byte arrives in order,
// and so does what follows it in its last chunk.
TEST(LineSplitter, ALineOfMegabytesArrivesWholeInChunks) {
  std::string line(9 << 20, '\0');
  // The letters contain no line ends, and neither chunk size below is a multiple of 26, so swapped
  // chunks would break the pattern.
  for (std::size_t i = 0; i < line.size(); ++i) line[i] = static_cast<char>('a' + i % 26);
  const std::string stream = line + "\nafter\nrest";
  // The line has 9437184 bytes, exactly 144 chunks of 65536, so its line feed opens a chunk of its
  // own. With 1000003 the tenth chunk holds the line's last 437157 bytes together with everything
  // after them.
  for (std::size_t chunk : {std::size_t{65536}, std::size_t{1000003}}) {
    process::LineSplitter s;
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < stream.size(); at += chunk)
      s.feed(std::string_view(stream).substr(at, chunk), [&](std::string l) { lines.push_back(std::move(l)); });
    ASSERT_EQ(lines.size(), 2u) << chunk;
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of text.
    EXPECT_TRUE(lines[0] == line + "\n") << chunk;
    EXPECT_EQ(lines[1], "after\n");
    EXPECT_EQ(s.finish(), "rest");
  }
}

TEST(ChildProcess, DeliversEachStreamInOrderThenTheEnd) {
  auto child = process::Child::spawn(fake(host::Json::array({
      {{"op", "out"}, {"text", "one\ntwo\r\nthree\rfour"}},
      {{"op", "err"}, {"text", "warn\n"}},
      {{"op", "exit"}, {"code", 3}},
  })));
  ASSERT_TRUE(child) << child.error();
  Collector c;
  (*child)->read_output(c.handler());
  ASSERT_TRUE(c.wait());
  // The streams are sorted apart because order is only promised within each one. "four" has no
  // line end and must still arrive before the end event.
  std::vector<std::string> out, err;
  for (auto& e : c.events) {
    if (e.kind == process::OutputKind::Stdout) out.push_back(e.data);
    if (e.kind == process::OutputKind::Stderr) err.push_back(e.data);
  }
  EXPECT_EQ(out, (std::vector<std::string>{"one\n", "two\r\n", "three\r", "four"}));
  EXPECT_EQ(err, (std::vector<std::string>{"warn\n"}));
  EXPECT_EQ(c.events.back().kind, process::OutputKind::Terminated);
  EXPECT_EQ(c.events.back().status, (process::ExitStatus{3, std::nullopt}));
}

// The failure must come back from spawn itself, not as a child that starts and then exits.
TEST(ChildProcess, FailsToStartAMissingProgramWithTheSystemReason) {
  process::SpawnOptions o;
  o.program = std::string(VORN_TEST_BIN_DIR) + "/no-such-program";
  auto child = process::Child::spawn(o);
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error(), "No such file or directory (os error 2)");
}

TEST(ChildProcess, KillEndsTheWholeGroupIncludingAGrandchild) {
  // The process id in the name keeps test programs running at the same time out of each other's
  // folder.
  auto dir = std::filesystem::temp_directory_path() / ("proc-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string pidfile = (dir / "grandchild.pid").string();
  auto child = process::Child::spawn(fake(host::Json::array({
      {{"op", "grandchild"}, {"pidfile", pidfile}, {"keep_stdio", true}},
      {{"op", "hang"}},
  })));
  ASSERT_TRUE(child) << child.error();
  Collector c;
  (*child)->read_output(c.handler());
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(pidfile); }));
  pid_t grandchild = 0;
  std::ifstream(pidfile) >> grandchild;
  ASSERT_GT(grandchild, 0);
  // Shows the grandchild was alive before the kill; otherwise its absence later would prove
  // nothing.
  EXPECT_FALSE(gone(grandchild));

  (*child)->kill();
  // The grandchild held the output pipes open too: the end still arrives.
  ASSERT_TRUE(c.wait());
  EXPECT_EQ(c.events.back().status, (process::ExitStatus{std::nullopt, SIGKILL}));
  EXPECT_TRUE(eventually([&] { return gone(grandchild); }));
  std::filesystem::remove_all(dir);
}

// Here nobody calls kill: the child exits by itself with 0 while the grandchild still holds the
// output pipes. The pid is read without polling, so the file must be written before the child
// exits.
TEST(ChildProcess, AStrayGrandchildIsEndedWhenItsParentExits) {
  auto dir = std::filesystem::temp_directory_path() / ("proc-test2-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string pidfile = (dir / "grandchild.pid").string();
  auto child = process::Child::spawn(fake(host::Json::array({
      {{"op", "grandchild"}, {"pidfile", pidfile}, {"keep_stdio", true}},
      {{"op", "exit"}, {"code", 0}},
  })));
  ASSERT_TRUE(child);
  Collector c;
  (*child)->read_output(c.handler());
  ASSERT_TRUE(c.wait());
  pid_t grandchild = 0;
  std::ifstream(pidfile) >> grandchild;
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(eventually([&] { return gone(grandchild); }));
  std::filesystem::remove_all(dir);
}

TEST(ChildProcess, AWriteToAChildThatNeverReadsGivesUpAtItsDeadline) {
  auto child = process::Child::spawn(fake(host::Json::array({{{"op", "hang"}}})));
  ASSERT_TRUE(child);
  // One MiB is more than a Linux pipe holds by default (64 KiB), so the write has to wait for a
  // reader that never comes.
  std::string big(1 << 20, 'x');
  auto start = std::chrono::steady_clock::now();
  auto r = (*child)->write_stdin(big, process::Clock::now() + 200ms);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "write timed out");
  // Ten times the 200 ms deadline leaves room for a slow machine yet still catches a write that
  // blocks.
  EXPECT_LT(took, 2s);
  (*child)->kill();
  EXPECT_TRUE((*child)->wait_until(process::Clock::now() + 3s));
}

TEST(ChildProcess, AWriteToAClosedPipeFailsWithoutEndingThisProgram) {
  auto child = process::Child::spawn(fake(host::Json::array({{{"op", "close-stdin"}}, {{"op", "hang"}}})));
  ASSERT_TRUE(child);
  Collector c;
  (*child)->read_output(c.handler());
  // Until the child has closed its end, a small write lands in the pipe; keep writing until it fails.
  host::Status r;
  // `r` lives outside the lambda so the status of the failing write can be checked afterwards. By
  // default such a write raises SIGPIPE, which would end the test program itself.
  ASSERT_TRUE(eventually([&] {
    r = (*child)->write_stdin("ping\n", process::Clock::now() + 1s);
    return !r.ok();
  }));
  EXPECT_EQ(r.error(), "Broken pipe (os error 32)");
  (*child)->kill();
  ASSERT_TRUE(c.wait());
}

TEST(ChildProcess, EveryChildIsReapedAndEndAllEndsTheRunningOnes) {
  std::vector<std::shared_ptr<process::Child>> children;
  for (int i = 0; i < 3; ++i) {
    auto child = process::Child::spawn(fake(host::Json::array({{{"op", "hang"}}})));
    ASSERT_TRUE(child);
    children.push_back(*child);
  }
  auto quick = process::Child::spawn(fake(host::Json::array({{{"op", "exit"}, {"code", 0}}})));
  ASSERT_TRUE(quick);
  EXPECT_EQ((*quick)->wait().code, 0);

  // The test still holds every child here, so their end cannot come from a destructor.
  process::end_all_children();
  for (auto& c : children) {
    auto status = c->wait_until(process::Clock::now() + 3s);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->signal, SIGKILL);
    // Not polled: once the status has been handed out, the pid must already be gone.
    EXPECT_TRUE(gone(c->pid()));
  }
  // The count is polled because it may fall slightly after the last status is available.
  EXPECT_TRUE(eventually([] { return process::live_children() == 0; }));
}
