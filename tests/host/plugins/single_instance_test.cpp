// One instance per identifier: the hand-off message, the hand-off between two starts, racing
// starts, and taking over the lock of an instance that is gone.
#include "host/single_instance.hpp"

#include "backend/mock/mock_backend.hpp"
#include "host/app.hpp"
#include "host/paths.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

namespace fs = std::filesystem;
using namespace host::single_instance;
using namespace std::chrono_literals;

namespace {

class PrivateDir {
 public:
  PrivateDir() {
    static int n = 0;
    path_ = fs::temp_directory_path() / ("si-test-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    fs::remove_all(path_);
    fs::create_directory(path_);
    fs::permissions(path_, fs::perms::owner_all);
  }
  ~PrivateDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Collects hand-offs from the listener thread.
struct Inbox {
  std::mutex m;
  std::condition_variable cv;
  std::vector<Handoff> got;
  Receiver receiver() {
    return [this](Handoff h) {
      std::lock_guard lock(m);
      got.push_back(std::move(h));
      cv.notify_all();
    };
  }
  bool wait_for(std::size_t n, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, timeout, [&] { return got.size() >= n; });
  }
};

}  // namespace

TEST(HandoffMessage, EveryPathArrivesWholeWhateverBytesItHolds) {
  const Handoff cases[] = {
      {{"/usr/bin/vorn-suite-shell", "--vorn-request-file", "/tmp/a|b.json", "line\nbreak", ""}, "/home/u/with|bar"},
      {{}, ""},
      {{std::string("nul\0inside", 10), "\xff\xfe not utf-8"}, "/"},
  };
  for (const auto& h : cases) {
    auto back = decode(encode(h));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->args, h.args);
    EXPECT_EQ(back->cwd, h.cwd);
    EXPECT_EQ(back->id.size(), 16u);
  }
  // Each start draws its own id; a hand-off that has one keeps it.
  EXPECT_NE(decode(encode(cases[0]))->id, decode(encode(cases[0]))->id);
  Handoff with_id = cases[0];
  with_id.id = std::string(16, 'i');
  EXPECT_EQ(decode(encode(with_id))->id, with_id.id);
  // The format without an id, as an older start sends it, is still read.
  std::string old_format = std::string("VSH1\x02\0\0\0\x01\0\0\0/\x01\0\0\0p", 18);
  auto old = decode(old_format);
  ASSERT_TRUE(old.has_value());
  EXPECT_EQ(old->cwd, "/");
  EXPECT_EQ(old->args, std::vector<std::string>{"p"});
  EXPECT_TRUE(old->id.empty());
}

TEST(HandoffMessage, MalformedMessagesAreRefused) {
  std::string good = encode(Handoff{{"prog", "arg"}, "/cwd"});
  EXPECT_FALSE(decode(good.substr(0, good.size() - 1)));    // cut short
  EXPECT_FALSE(decode(good + "x"));                          // trailing bytes
  EXPECT_FALSE(decode("XXXX" + good.substr(4)));             // wrong magic
  EXPECT_FALSE(decode(""));
  std::string zero_items = std::string("VSH1") + std::string(4, '\0');
  EXPECT_FALSE(decode(zero_items));
  std::string huge_length = std::string("VSH1\x01\0\0\0", 8) + std::string("\xff\xff\xff\x7f", 4) + "abc";
  EXPECT_FALSE(decode(huge_length));
}

TEST(SingleInstance, ALaterStartHandsItsCommandLineToTheRunningInstance) {
  PrivateDir dir;
  Inbox inbox;
  auto first = acquire_or_hand_off(dir.path(), "com.vornsuite.suite", {{"first"}, "/"}, inbox.receiver());
  ASSERT_TRUE(first.ok()) << first.error();
  ASSERT_NE(*first, nullptr);
  EXPECT_TRUE(fs::exists(dir.path() / "com.vornsuite.suite-sim.lock"));
  auto socket_status = fs::status(dir.path() / "com.vornsuite.suite-sic.sock");
  EXPECT_EQ(socket_status.type(), fs::file_type::socket);
  EXPECT_EQ(socket_status.permissions() & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);

  Handoff second{{"/opt/vorn/vorn-suite-shell", "--vorn-request-file", "/tmp/x|y.json"}, "/home/u/a|b"};
  auto handed = acquire_or_hand_off(dir.path(), "com.vornsuite.suite", second, nullptr);
  ASSERT_TRUE(handed.ok()) << handed.error();
  EXPECT_EQ(*handed, nullptr);
  ASSERT_TRUE(inbox.wait_for(1));
  EXPECT_EQ(inbox.got[0].args, second.args);
  EXPECT_EQ(inbox.got[0].cwd, second.cwd);

  // Another identifier is another instance.
  auto other = acquire_or_hand_off(dir.path(), "com.vornsuite.other", {{"x"}, "/"}, nullptr);
  ASSERT_TRUE(other.ok());
  EXPECT_NE(*other, nullptr);

  // Once the running instance ends, the next start becomes the running instance.
  first->reset();
  EXPECT_FALSE(fs::exists(dir.path() / "com.vornsuite.suite-sic.sock"));
  auto next = acquire_or_hand_off(dir.path(), "com.vornsuite.suite", {{"next"}, "/"}, nullptr);
  ASSERT_TRUE(next.ok());
  EXPECT_NE(*next, nullptr);
}

TEST(SingleInstance, RacingStartsLeaveExactlyOneRunningInstance) {
  PrivateDir dir;
  constexpr int kStarts = 6;
  int go[2], report[2];
  ASSERT_EQ(::pipe(go), 0);
  ASSERT_EQ(::pipe(report), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < kStarts; ++i) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(go[1]);
      ::close(report[0]);
      char c;
      (void)!::read(go[0], &c, 1);  // all start together when the parent closes the pipe
      std::atomic<int> received{0};
      auto r = acquire_or_hand_off(dir.path(), "com.vornsuite.race", {{"start", std::to_string(i)}, "/"},
                                   [&](Handoff) { ++received; });
      char out = 'E';
      if (r.ok()) out = *r ? 'O' : 'H';
      (void)!::write(report[1], &out, 1);
      if (r.ok() && *r) {
        for (int wait = 0; wait < 500 && received.load() < kStarts - 1; ++wait) std::this_thread::sleep_for(10ms);
        char count = static_cast<char>('0' + received.load());
        (void)!::write(report[1], &count, 1);
      }
      ::_exit(0);
    }
    children.push_back(pid);
  }
  ::close(go[0]);
  ::close(report[1]);
  ::close(go[1]);
  std::string results;
  char buf[64];
  ssize_t n;
  while ((n = ::read(report[0], buf, sizeof buf)) > 0) results.append(buf, static_cast<std::size_t>(n));
  ::close(report[0]);
  for (pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(std::count(results.begin(), results.end(), 'O'), 1) << results;
  EXPECT_EQ(std::count(results.begin(), results.end(), 'H'), kStarts - 1) << results;
  EXPECT_EQ(std::count(results.begin(), results.end(), 'E'), 0) << results;
  EXPECT_NE(results.find(static_cast<char>('0' + kStarts - 1)), std::string::npos) << "owner got every hand-off";
}

// A raw peer of the hand-off socket, as any local process of this user could be.
int connect_raw(const fs::path& socket_path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Peers that connect and never send (more than the listener hears at once) hold up no later start:
// each start is heard beside them and delivered once.
TEST(SingleInstance, SilentPeersHoldUpNoLaterStart) {
  PrivateDir dir;
  Inbox inbox;
  auto first = acquire_or_hand_off(dir.path(), "com.vornsuite.silent", {{"first"}, "/"}, inbox.receiver());
  ASSERT_TRUE(first.ok() && *first);
  const fs::path socket_path = dir.path() / "com.vornsuite.silent-sic.sock";
  std::vector<int> silent;
  for (int i = 0; i < 70; ++i) {
    int fd = connect_raw(socket_path);
    if (fd >= 0) silent.push_back(fd);
  }
  EXPECT_GE(silent.size(), 64u);
  for (int i = 0; i < 3; ++i) {
    auto start = std::chrono::steady_clock::now();
    auto handed = acquire_or_hand_off(dir.path(), "com.vornsuite.silent", {{"later", std::to_string(i)}, "/"}, nullptr);
    ASSERT_TRUE(handed.ok()) << handed.error();
    EXPECT_EQ(*handed, nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s) << "start " << i;
  }
  ASSERT_TRUE(inbox.wait_for(3));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(inbox.got.size(), 3u);
  for (int fd : silent) ::close(fd);
}

// A peer that is gone before its receipt could be written is not delivered: it gets no receipt, so
// a real start would try again, and delivering it as well would run that start twice.
TEST(SingleInstance, AHandOffIsDeliveredOnlyOnceItsReceiptIsWritten) {
  PrivateDir dir;
  Inbox inbox;
  auto first = acquire_or_hand_off(dir.path(), "com.vornsuite.receipt", {{"first"}, "/"}, inbox.receiver());
  ASSERT_TRUE(first.ok() && *first);
  int fd = connect_raw(dir.path() / "com.vornsuite.receipt-sic.sock");
  ASSERT_GE(fd, 0);
  std::string message = encode(Handoff{{"gone"}, "/"});
  ASSERT_EQ(::send(fd, message.data(), message.size(), MSG_NOSIGNAL), static_cast<ssize_t>(message.size()));
  ::close(fd);  // the whole message, then gone without reading
  EXPECT_FALSE(inbox.wait_for(1, 500ms));

  auto handed = acquire_or_hand_off(dir.path(), "com.vornsuite.receipt", {{"stays"}, "/"}, nullptr);
  ASSERT_TRUE(handed.ok() && !*handed);
  ASSERT_TRUE(inbox.wait_for(1));
  std::this_thread::sleep_for(100ms);
  ASSERT_EQ(inbox.got.size(), 1u);
  EXPECT_EQ(inbox.got[0].args, std::vector<std::string>{"stays"});
}

// A start whose receipt was written just as it stopped waiting tries again with the same message:
// the running instance answers that try but does not deliver the start a second time.
TEST(SingleInstance, AStartThatTriesAgainIsDeliveredOnce) {
  PrivateDir dir;
  Inbox inbox;
  auto first = acquire_or_hand_off(dir.path(), "com.vornsuite.retry", {{"first"}, "/"}, inbox.receiver());
  ASSERT_TRUE(first.ok() && *first);
  const fs::path socket_path = dir.path() / "com.vornsuite.retry-sic.sock";
  const std::string message = encode(Handoff{{"again"}, "/"});
  auto send_once = [&](bool read_receipt) {
    int fd = connect_raw(socket_path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, message.data(), message.size(), MSG_NOSIGNAL), static_cast<ssize_t>(message.size()));
    ::shutdown(fd, SHUT_WR);
    char c = 0;
    if (read_receipt) EXPECT_EQ(::recv(fd, &c, 1, 0), 1);
    else ASSERT_TRUE(inbox.wait_for(1));  // written and delivered, but this try never reads it
    ::close(fd);
  };
  send_once(false);
  send_once(true);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(inbox.got.size(), 1u);
  // Another start with the same command line is a start of its own.
  auto handed = acquire_or_hand_off(dir.path(), "com.vornsuite.retry", {{"again"}, "/"}, nullptr);
  ASSERT_TRUE(handed.ok() && !*handed);
  ASSERT_TRUE(inbox.wait_for(2));
}

TEST(SingleInstance, TheLockOfAnInstanceThatIsGoneIsTakenOver) {
  PrivateDir dir;
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto r = acquire_or_hand_off(dir.path(), "com.vornsuite.crash", {{"victim"}, "/"}, nullptr);
    char c = (r.ok() && *r) ? 'O' : 'E';
    (void)!::write(ready[1], &c, 1);
    for (;;) ::pause();
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'O');
  ::kill(pid, SIGKILL);  // ends without clean-up: the socket file stays behind
  ::waitpid(pid, nullptr, 0);
  EXPECT_TRUE(fs::exists(dir.path() / "com.vornsuite.crash-sic.sock"));
  auto r = acquire_or_hand_off(dir.path(), "com.vornsuite.crash", {{"next"}, "/"}, nullptr);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_NE(*r, nullptr);
}

TEST(SingleInstance, AHolderThatNeverAnswersFailsTheStartInsteadOfStartingASecondInstance) {
  PrivateDir dir;
  // Another holder of the lock without a listener (a stuck instance).
  int fd = ::open((dir.path() / "com.vornsuite.stuck-sim.lock").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  auto r = acquire_or_hand_off(dir.path(), "com.vornsuite.stuck", {{"x"}, "/"}, nullptr, 200ms);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "another instance of com.vornsuite.stuck holds the instance lock but does not answer");

  // When the holder lets go while a start waits, that start becomes the running instance.
  std::thread release([fd] {
    std::this_thread::sleep_for(150ms);
    ::close(fd);
  });
  auto later = acquire_or_hand_off(dir.path(), "com.vornsuite.stuck", {{"x"}, "/"}, nullptr, 3s);
  release.join();
  ASSERT_TRUE(later.ok()) << later.error();
  EXPECT_NE(*later, nullptr);
}

TEST(SingleInstancePlugin, ALaterStartEndsWithCodeZeroAndTheCallbackRunsOnTheEventThread) {
  PrivateDir dir;
  setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
  auto backend = std::make_shared<host::MockBackend>();
  host::Builder builder;
  builder.backend(backend);
  std::vector<std::string> got_args;
  std::string got_cwd;
  host::App* got_app = nullptr;
  SingleInstancePlugin running("com.vornsuite.plugin", [&](host::App& app, std::vector<std::string> args,
                                                           std::string cwd) {
    got_app = &app;
    got_args = std::move(args);
    got_cwd = std::move(cwd);
  });
  // The back end's queue is the event thread's; prepare the app so run_on_main reaches it.
  ASSERT_TRUE(host::prepare_app(builder.app(), host::Context{}, backend).ok());
  ASSERT_TRUE(running.setup(builder.app()).ok());

  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::chdir("/tmp");
    host::Builder later;
    SingleInstancePlugin second("com.vornsuite.plugin", nullptr);
    (void)second.setup(later.app());  // hands over and ends the process with code 0
    ::_exit(3);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  for (int i = 0; i < 200 && got_app == nullptr; ++i) {
    backend->run_pending();
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(got_app, &builder.app());
  EXPECT_EQ(got_args, host::current_arguments()) << "the later start's own argument list, program path first";
  EXPECT_EQ(got_cwd, "/tmp");
  unsetenv("XDG_RUNTIME_DIR");
}
