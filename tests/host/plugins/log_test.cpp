// The log line format, the size cap of the log file, the level filter and the plugin's set-up.
#include "host/log.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "host/app.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace host::log;

namespace {

// The stream is a temporary, so it is flushed and closed at the end of the statement, and a size
// read straight afterwards sees all the bytes. An existing file is replaced, not extended.
void write_file(const fs::path& p, std::size_t bytes) { std::ofstream(p, std::ios::binary) << std::string(bytes, 'x'); }

}  // namespace

TEST(LogLine, DateTimeTargetAndLevelInBracketsInUtc) {
  using namespace std::chrono;
  // 2026-12-12 09:14:03 UTC
  sys_seconds t = sys_days{year{2026} / 12 / 12} + hours{9} + minutes{14} + seconds{3};
  // The extra 999 ms must be cut off, not rounded: the line still says 09:14:03, not 09:14:04.
  EXPECT_EQ(format_line(t + milliseconds(999), "app_lib::window_fit", Level::Warn, "window fit: move failed: gone"),
            "[2026-12-12][09:14:03][app_lib::window_fit][WARN] window fit: move failed: gone\n");
  sys_seconds early = sys_days{year{1999} / 1 / 2} + hours{0} + minutes{0} + seconds{5};
  // An empty message keeps the space after the last bracket and the newline, so the shape of a
  // line does not depend on its text. Single digits are padded: 2 January at five seconds past
  // midnight gives 01-02 and 00:00:05.
  EXPECT_EQ(format_line(early, "t", Level::Error, ""), "[1999-01-02][00:00:05][t][ERROR] \n");
  EXPECT_STREQ(level_name(Level::Info), "INFO");
  EXPECT_STREQ(level_name(Level::Debug), "DEBUG");
  EXPECT_STREQ(level_name(Level::Trace), "TRACE");
}

TEST(LogFile, RotatesAtStartWhenTheFileHoldsTheCapOrMore) {
  test_support::TempDir dir{"log-test"};
  // Each pair is the size found on disk and the size left after opening. At 40,000 bytes the cap
  // is reached and the file starts again at 0; at 39,999 it is kept, although hardly any line
  // would still fit.
  const std::pair<std::size_t, std::uint64_t> cases[] = {{40000, 0}, {45000, 0}, {39999, 39999}, {0, 0}};
  for (auto [existing, kept] : cases) {
    fs::path p = dir.path() / ("start-" + std::to_string(existing) + ".log");
    write_file(p, existing);
    RotatingFile f(p, kMaxFileSize);
    ASSERT_TRUE(f.open().ok());
    EXPECT_EQ(f.size(), kept) << existing;
    EXPECT_EQ(fs::file_size(p), kept) << existing;
  }
}

TEST(LogFile, ALineThatWouldPassTheCapGoesIntoANewFile) {
  test_support::TempDir dir{"log-test"};
  // The newline counts towards the cap, so 19 letters make a line of 20 bytes.
  const std::string line20 = std::string(19, 'a') + "\n";
  // 39,990 + 20 > 40,000: replaced first, the file then holds only the new line.
  fs::path over = dir.path() / "over.log";
  write_file(over, 39990);
  RotatingFile a(over, kMaxFileSize);
  ASSERT_TRUE(a.open().ok());
  ASSERT_TRUE(a.write(line20).ok());
  EXPECT_EQ(test_support::read_text(over), line20);
  // 39,980 + 20 = 40,000 exactly: appended.
  fs::path exact = dir.path() / "exact.log";
  write_file(exact, 39980);
  RotatingFile b(exact, kMaxFileSize);
  ASSERT_TRUE(b.open().ok());
  ASSERT_TRUE(b.write(line20).ok());
  // The size is read while the writer is still open, so a write must have handed its bytes to the
  // system before it returns.
  EXPECT_EQ(fs::file_size(exact), 40000u);
}

TEST(LogFile, ALineLongerThanTheCapIsWrittenWholeIntoAnEmptyFile) {
  test_support::TempDir dir{"log-test"};
  fs::path p = dir.path() / "long.log";
  RotatingFile f(p, kMaxFileSize);
  ASSERT_TRUE(f.open().ok());
  ASSERT_TRUE(f.write("first\n").ok());
  // At 50,001 bytes this is more than the 40,000 cap by itself. No rotation could make it fit, so
  // it must be neither split nor dropped, only given a file of its own.
  const std::string huge = std::string(50000, 'h') + "\n";
  ASSERT_TRUE(f.write(huge).ok());
  EXPECT_EQ(test_support::read_text(p), huge);
  ASSERT_TRUE(f.write("next\n").ok());
  // The oversized file is already past the cap, so even a line of five bytes replaces it.
  EXPECT_EQ(test_support::read_text(p), "next\n");
  // Straight into an empty file, too.
  fs::path q = dir.path() / "empty-start.log";
  RotatingFile g(q, kMaxFileSize);
  ASSERT_TRUE(g.open().ok());
  ASSERT_TRUE(g.write(huge).ok());
  EXPECT_EQ(fs::file_size(q), huge.size());
}

TEST(Logger, InfoLevelDropsDebugAndTraceWhateverTheTarget) {
  test_support::TempDir dir{"log-test"};
  fs::path p = dir.path() / "levels.log";
  auto file = std::make_unique<RotatingFile>(p, kMaxFileSize);
  ASSERT_TRUE(file->open().ok());
  // The sink takes over the file, and "file" is null from here on. The test can therefore check
  // the result only through the path.
  install(Sink{Level::Info, false, std::move(file)});
  error("a", "e");
  warn("b", "w");
  info("c", "i");
  debug("d", "d");
  trace("e", "t");
  // The installed sink is shared by the whole process. Taking it out before the folder goes keeps
  // later tests from logging into this file.
  uninstall();
  info("c", "after uninstall");
  std::string text = test_support::read_text(p);
  // Six calls are made but three lines remain: debug and trace fall below Info, and the last info
  // comes after the sink was removed.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3) << text;
  EXPECT_NE(text.find("[a][ERROR] e\n"), std::string::npos);
  EXPECT_NE(text.find("[b][WARN] w\n"), std::string::npos);
  EXPECT_NE(text.find("[c][INFO] i\n"), std::string::npos);
  EXPECT_EQ(text.find("DEBUG"), std::string::npos);
  // With no sink even the highest level counts as disabled, so callers can ask before building a
  // message.
  EXPECT_FALSE(enabled(Level::Error));
}

TEST(Logger, DiagnosticsReachStandardErrorAlwaysAndTheLogWhenOneIsInstalled) {
  // The name serves twice: as the prefix on standard error and, further down, as the target in the
  // log line.
  set_program_name("demo-shell");
  testing::internal::CaptureStderr();
  diagnostic(Level::Warn, "before any logger");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "demo-shell: before any logger\n");

  test_support::TempDir dir{"log-test"};
  fs::path p = dir.path() / "diagnostics.log";
  auto file = std::make_unique<RotatingFile>(p, kMaxFileSize);
  ASSERT_TRUE(file->open().ok());
  // At Warn the two diagnostics part ways: the Error goes to both places, the Info to standard
  // error alone.
  install(Sink{Level::Warn, false, std::move(file)});
  testing::internal::CaptureStderr();
  diagnostic(Level::Error, "a task failed");
  diagnostic(Level::Info, "below the log's level");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "demo-shell: a task failed\ndemo-shell: below the log's level\n");
  uninstall();
  set_program_name("");
  std::string text = test_support::read_text(p);
  EXPECT_NE(text.find("[demo-shell][ERROR] a task failed\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("below"), std::string::npos) << text;
}

TEST(Logger, LinesOfConcurrentWritersNeverInterleave) {
  test_support::TempDir dir{"log-test"};
  fs::path p = dir.path() / "threads.log";
  // The cap must be far above the total, or rotation would throw away early lines and spoil the
  // count. A line here takes 239 bytes, so 1,600 of them come to 382,400, well over the usual
  // 40,000.
  auto file = std::make_unique<RotatingFile>(p, 10'000'000);
  ASSERT_TRUE(file->open().ok());
  install(Sink{Level::Info, false, std::move(file)});
  const std::string message(200, 'm');
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // The thread number is captured by value because the loop changes it while threads start. The
    // message can be shared by reference since all threads are joined before it goes out of scope.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) info("thread" + std::to_string(t), message);
    });
  }
  // Joining comes before the sink is removed; a thread still running after that would lose its
  // lines and the count would fall short of 1,600.
  for (auto& th : threads) th.join();
  uninstall();
  std::istringstream in(test_support::read_text(p));
  std::string line;
  int lines = 0;
  while (std::getline(in, line)) {
    ++lines;
    // A torn line shorter than the message makes the subtraction wrap round, and substr then
    // throws, which also fails the test.
    ASSERT_EQ(line.substr(line.size() - message.size()), message);
    ASSERT_NE(line.find("][INFO] "), std::string::npos);
  }
  EXPECT_EQ(lines, 1600);
}

TEST(LogPlugin, SetupOpensTheFileUnderTheIdentifierOrNamesTheFolderItCannotCreate) {
  test_support::TempDir dir{"log-test"};
  // The log's base folder is taken from this variable, so it must be set before the path is asked
  // for and before either set-up runs.
  setenv("XDG_DATA_HOME", dir.path().c_str(), 1);
  Options options;
  options.identifier = "com.vornsuite.suite";
  options.product_name = "Vorn Suite";
  auto path = log_file_path(options);
  ASSERT_TRUE(path.ok());
  EXPECT_EQ(*path, dir.path() / "com.vornsuite.suite" / "logs" / "Vorn Suite.log");

  host::Builder builder;
  LogPlugin plugin(options);
  // A successful set-up also installs the sink: the plain info call that follows reaches the file
  // without any install here.
  ASSERT_TRUE(plugin.setup(builder.app()).ok());
  info("app_lib::setup", "started");
  uninstall();
  EXPECT_NE(test_support::read_text(*path).find("[app_lib::setup][INFO] started\n"), std::string::npos);

  // A file where the folder "logs" should be: the folder cannot be made.
  options.identifier = "blocked";
  fs::create_directories(dir.path() / "blocked");
  // A one-byte regular file now holds the name "logs", so creating a folder there must fail
  // whatever rights the user has.
  write_file(dir.path() / "blocked" / "logs", 1);
  LogPlugin blocked(options);
  auto failed = blocked.setup(builder.app());
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().find((dir.path() / "blocked" / "logs").string()), std::string::npos) << failed.error();
  unsetenv("XDG_DATA_HOME");
}

TEST(Logger, StandardOutputClosedByItsReaderDoesNotEndTheProcess) {
  test_support::TempDir dir{"log-test"};
  fs::path p = dir.path() / "pipe.log";
  auto file = std::make_unique<RotatingFile>(p, kMaxFileSize);
  ASSERT_TRUE(file->open().ok());
  install(Sink{Level::Info, true, std::move(file)});
  // Text still buffered for standard output would otherwise be written into the pipe once the
  // descriptor is swapped.
  std::fflush(stdout);
  int saved = ::dup(STDOUT_FILENO);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  ::close(pipe_fds[0]);  // the reader is gone
  ::dup2(pipe_fds[1], STDOUT_FILENO);
  ::close(pipe_fds[1]);
  // Writing to a pipe without a reader raises SIGPIPE, which by default ends the process. Reaching
  // the next line at all is half of the test; the line in the file is the other half.
  info("t", "into a closed pipe");
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  uninstall();
  EXPECT_NE(test_support::read_text(p).find("[t][INFO] into a closed pipe\n"), std::string::npos) << "the file still gets the line";
}
