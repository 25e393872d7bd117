// Linux child processes: posix_spawn into a new process group, close-on-exec pipes, one waiter
// thread per child that reaps it (the group is ended while the leader is still unreaped, so its id
// cannot have been reused), a reader thread for its output, and an exit hook that ends them all.
#include "host/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "host/large_buffer.hpp"
#include "host/text.hpp"
#include "platform/linux/sigpipe_guard.hpp"

extern char** environ;

namespace host::process {


struct Child::State {
  pid_t pid = -1;
  bool detached = false;
  bool end_group_on_exit = true;

  mutable std::mutex mu;  // guards `ended` and `status`; reaping happens under it
  mutable std::condition_variable cv;
  bool ended = false;
  ExitStatus status;

  std::mutex write_mu;  // one writer at a time; guards stdin_fd
  int stdin_fd = -1;
  std::atomic<bool> close_pending{false};

  int stdout_fd = -1;
  int stderr_fd = -1;
  int notify_r = -1;  // becomes readable once the child has been reaped
  int notify_w = -1;
  std::atomic<bool> reading{false};

  ~State() {
    for (int fd : {stdin_fd, stdout_fd, stderr_fd, notify_r, notify_w})
      if (fd >= 0) ::close(fd);
  }

  void close_stdin_locked() {
    if (stdin_fd >= 0) {
      ::close(stdin_fd);
      stdin_fd = -1;
    }
  }
};

namespace {

// Every child that has not been reaped yet, so the exit hook can end them.
struct Registry {
  std::mutex mu;
  std::map<pid_t, std::weak_ptr<Child::State>> children;
};

Registry& registry() {
  static Registry* r = new Registry;  // never destroyed: the exit hook may run during static teardown
  return *r;
}

void register_exit_hook() {
  static std::once_flag once;
  std::call_once(once, [] {
    registry();
    std::atexit([] { end_all_children(); });
  });
}

ExitStatus decode_status(int st) {
  ExitStatus s;
  if (WIFEXITED(st)) s.code = WEXITSTATUS(st);
  else if (WIFSIGNALED(st)) s.signal = WTERMSIG(st);
  return s;
}

// Waits for the child to end without reaping it, ends its group if asked, then reaps it.
void wait_and_reap(std::shared_ptr<Child::State> st) {
  siginfo_t info{};
  int rc;
  do {
    rc = ::waitid(P_PID, static_cast<id_t>(st->pid), &info, WEXITED | WNOWAIT);
  } while (rc == -1 && errno == EINTR);
  {
    std::lock_guard lock(st->mu);
    if (rc == 0) {
      if (st->end_group_on_exit && !st->detached) ::killpg(st->pid, SIGKILL);
      int status = 0;
      pid_t r;
      do {
        r = ::waitpid(st->pid, &status, 0);
      } while (r == -1 && errno == EINTR);
      if (r == st->pid) st->status = decode_status(status);
    }
    // rc == -1 (ECHILD): someone else reaped it; the end is unknown.
    st->ended = true;
  }
  // Out of the registry before anyone hears of the end, so a waiter that then counts the live
  // children no longer counts this one. The pid may already belong to a newer child: only this
  // child's own entry goes.
  {
    std::lock_guard lock(registry().mu);
    auto it = registry().children.find(st->pid);
    if (it != registry().children.end()) {
      auto held = it->second.lock();
      if (!held || held == st) registry().children.erase(it);
    }
  }
  st->cv.notify_all();
  char one = 1;
  [[maybe_unused]] ssize_t w = ::write(st->notify_w, &one, 1);
}

bool set_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

struct Fds {
  int fd[2] = {-1, -1};
  ~Fds() {
    for (int f : fd)
      if (f >= 0) ::close(f);
  }
  int take(int i) {
    int f = fd[i];
    fd[i] = -1;
    return f;
  }
};

using platform::SigpipeGuard;

}  // namespace

Child::Child(std::shared_ptr<State> state) : state_(std::move(state)) {}
Child::~Child() = default;

pid_t Child::pid() const { return state_->pid; }

Result<std::shared_ptr<Child>> Child::spawn(const SpawnOptions& options) {
  register_exit_hook();
  if (options.program.empty()) return make_error("no program given");

  Fds in, out, err, notify;
  auto make_pipe = [](Fds& p) { return ::pipe2(p.fd, O_CLOEXEC) == 0; };
  if ((options.stdin_mode == Stdio::Pipe && !make_pipe(in)) ||
      (options.stdout_mode == Stdio::Pipe && !make_pipe(out)) ||
      (options.stderr_mode == Stdio::Pipe && !make_pipe(err)) || !make_pipe(notify)) {
    return make_error(os_error(errno));
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  auto route = [&](Stdio mode, Fds& p, int child_end, int target, int null_flags) {
    if (mode == Stdio::Pipe) posix_spawn_file_actions_adddup2(&actions, p.fd[child_end], target);
    else if (mode == Stdio::Null) posix_spawn_file_actions_addopen(&actions, target, "/dev/null", null_flags, 0);
  };
  route(options.stdin_mode, in, 0, STDIN_FILENO, O_RDONLY);
  route(options.stdout_mode, out, 1, STDOUT_FILENO, O_WRONLY);
  route(options.stderr_mode, err, 1, STDERR_FILENO, O_WRONLY);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argv_s;
  argv_s.push_back(options.program);
  argv_s.insert(argv_s.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::map<std::string, std::string> added;
  for (const auto& [k, v] : options.env) added[k] = v;
  std::vector<std::string> env_s;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    std::string name(entry.substr(0, eq));
    if (eq != std::string_view::npos && added.count(name) != 0) continue;
    env_s.emplace_back(entry);
  }
  for (const auto& [k, v] : added) env_s.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = options.search_path
               ? ::posix_spawnp(&pid, options.program.c_str(), &actions, &attr, argv.data(), envp.data())
               : ::posix_spawn(&pid, options.program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return make_error(os_error(rc));

  auto st = std::make_shared<State>();
  st->pid = pid;
  st->detached = options.detached;
  st->end_group_on_exit = options.end_group_on_exit;
  st->stdin_fd = in.take(1);
  st->stdout_fd = out.take(0);
  st->stderr_fd = err.take(0);
  st->notify_r = notify.take(0);
  st->notify_w = notify.take(1);
  for (int fd : {st->stdin_fd, st->stdout_fd, st->stderr_fd, st->notify_r})
    if (fd >= 0) set_nonblocking(fd);
  {
    std::lock_guard lock(registry().mu);
    registry().children[pid] = st;
  }
  try {
    std::thread([st] { wait_and_reap(st); }).detach();
  } catch (const std::exception&) {
    ::killpg(pid, SIGKILL);
    int status;
    ::waitpid(pid, &status, 0);
    std::lock_guard lock(registry().mu);
    registry().children.erase(pid);
    return make_error("could not start a thread for the child");
  }
  return std::shared_ptr<Child>(new Child(std::move(st)));
}

Status Child::write_stdin(std::string_view bytes, Clock::time_point deadline) {
  State& st = *state_;
  Status result;
  {
    std::lock_guard lock(st.write_mu);
    if (st.close_pending.load() || st.stdin_fd < 0) {
      st.close_stdin_locked();
      return make_error(os_error(EPIPE));
    }
    SigpipeGuard guard;
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::write(st.stdin_fd, bytes.data() + done, bytes.size() - done);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
          result = make_error("write timed out");
          break;
        }
        struct pollfd p {st.stdin_fd, POLLOUT, 0};
        int pr = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000 * 60 * 60)));
        if (pr < 0 && errno != EINTR) {
          result = make_error(os_error(errno));
          break;
        }
        continue;  // writable, an error to be reported by write, or time to check the deadline
      }
      int e = n < 0 ? errno : EIO;
      result = make_error(os_error(e));
      break;
    }
    if (st.close_pending.load()) st.close_stdin_locked();
  }
  if (st.close_pending.load() && st.write_mu.try_lock()) {
    st.close_stdin_locked();
    st.write_mu.unlock();
  }
  return result;
}

void Child::close_stdin() {
  State& st = *state_;
  st.close_pending.store(true);
  if (st.write_mu.try_lock()) {
    st.close_stdin_locked();
    st.write_mu.unlock();
  }
}

void Child::kill() {
  {
    std::lock_guard lock(state_->mu);
    if (!state_->ended) ::killpg(state_->pid, SIGKILL);
  }
  close_stdin();
}

std::optional<ExitStatus> Child::try_wait() const {
  std::lock_guard lock(state_->mu);
  if (!state_->ended) return std::nullopt;
  return state_->status;
}

std::optional<ExitStatus> Child::wait_until(Clock::time_point deadline) const {
  std::unique_lock lock(state_->mu);
  if (!state_->cv.wait_until(lock, deadline, [&] { return state_->ended; })) return std::nullopt;
  return state_->status;
}

ExitStatus Child::wait() const {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->ended; });
  return state_->status;
}

void Child::read_output(OutputHandler handler) {
  if (state_->reading.exchange(true)) return;
  auto st = state_;
  std::thread([st, handler = std::move(handler)] {
    struct Stream {
      int fd;
      OutputKind kind;
      LineSplitter lines;
    };
    Stream streams[2] = {{st->stdout_fd, OutputKind::Stdout, {}}, {st->stderr_fd, OutputKind::Stderr, {}}};
    auto emit_line = [&](OutputKind kind) {
      return [&, kind](std::string line) { handler(OutputEvent{kind, std::move(line), {}}); };
    };
    auto finish = [&](Stream& s) {
      std::string rest = s.lines.finish();
      if (!rest.empty()) handler(OutputEvent{s.kind, std::move(rest), {}});
      ::close(s.fd);
      s.fd = -1;
    };
    // Reads what is available; false once the stream is finished.
    auto pump = [&](Stream& s) {
      char buf[65536];
      for (;;) {
        ssize_t n = ::read(s.fd, buf, sizeof buf);
        if (n > 0) {
          s.lines.feed(std::string_view(buf, static_cast<std::size_t>(n)), emit_line(s.kind));
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) return true;
        if (n < 0) handler(OutputEvent{OutputKind::Error, os_error(errno), {}});
        finish(s);
        return false;
      }
    };
    bool exited = false;
    while (!exited && (streams[0].fd >= 0 || streams[1].fd >= 0)) {
      struct pollfd p[3] = {{streams[0].fd, POLLIN, 0}, {streams[1].fd, POLLIN, 0}, {st->notify_r, POLLIN, 0}};
      int pr = ::poll(p, 3, -1);
      if (pr < 0) {
        if (errno == EINTR) continue;
        handler(OutputEvent{OutputKind::Error, os_error(errno), {}});
        break;
      }
      for (int i = 0; i < 2; ++i)
        if (streams[i].fd >= 0 && (p[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) pump(streams[i]);
      if ((p[2].revents & POLLIN) != 0) exited = true;
    }
    // The child has ended (or reading failed): take what is still in the pipes, then finish.
    for (auto& s : streams)
      if (s.fd >= 0 && pump(s)) finish(s);
    ExitStatus status;
    {
      std::unique_lock lock(st->mu);
      st->cv.wait(lock, [&] { return st->ended; });
      status = st->status;
      st->stdout_fd = -1;
      st->stderr_fd = -1;
    }
    handler(OutputEvent{OutputKind::Terminated, {}, status});
  }).detach();
}

void LineSplitter::feed(std::string_view chunk, const std::function<void(std::string)>& emit) {
  std::size_t start = 0;
  std::size_t i = pending_.size();  // what is pending holds no line end
  // A line megabytes long (an answer listing every file of a scan) grows by doubling, in large pages.
  if (pending_.size() + chunk.size() > pending_.capacity())
    host::reserve_large(pending_, std::max(pending_.size() + chunk.size(), pending_.capacity() * 2));
  pending_.append(chunk);
  while ((i = pending_.find_first_of("\r\n", i)) != std::string::npos) {
    // A carriage return followed by a line feed ends at the line feed.
    if (pending_[i] == '\r' && i + 1 < pending_.size() && pending_[i + 1] == '\n') ++i;
    if (start == 0 && i + 1 == pending_.size()) {
      // The line is all there is: it goes as it is, without a copy.
      std::string line;
      line.swap(pending_);
      emit(std::move(line));
      return;
    }
    emit(pending_.substr(start, i + 1 - start));
    start = ++i;
  }
  pending_.erase(0, start);
}

std::string LineSplitter::finish() {
  std::string rest;
  rest.swap(pending_);
  return rest;
}

void end_all_children() {
  std::vector<std::shared_ptr<Child::State>> live;
  {
    std::lock_guard lock(registry().mu);
    for (auto& [pid, weak] : registry().children)
      if (auto st = weak.lock()) live.push_back(std::move(st));
  }
  for (auto& st : live) {
    std::lock_guard lock(st->mu);
    if (!st->ended && !st->detached) ::killpg(st->pid, SIGKILL);
  }
}

std::size_t live_children() {
  std::lock_guard lock(registry().mu);
  return registry().children.size();
}

}  // namespace host::process
