#include "child_process.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

namespace sidecar {

namespace {

constexpr std::size_t kErrTail = 16 * 1024;

bool executable(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// What a new process is started with; `exec_errno` is written by the child when exec fails.
struct Spawn {
  char* const* argv;
  int out_fd, err_fd, output_fd, input_fd;
  pid_t parent;
  bool own_group;
  volatile int exec_errno;
};

// The child's side, up to exec. It shares the engine's memory (no copy of its pages is made, which
// in a busy engine with many threads cost more than the short encodes it starts), so only system
// calls are made here and nothing is allocated (nor instrumented by the address sanitizer).
__attribute__((no_sanitize("address"))) int child_main(void* arg) {
  auto* s = static_cast<Spawn*>(arg);
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != s->parent) ::_exit(127);
  if (s->own_group) ::setpgid(0, 0);
  int devnull = ::open("/dev/null", O_RDONLY);
  if (devnull >= 0) ::dup2(devnull, 0);
  ::dup2(s->out_fd, 1);
  ::dup2(s->err_fd, 2);
  // Moved out of the way first, so that neither is overwritten by the other's move.
  const int output = s->output_fd >= 0 ? ::fcntl(s->output_fd, F_DUPFD_CLOEXEC, 10) : -1;
  const int input = s->input_fd >= 0 ? ::fcntl(s->input_fd, F_DUPFD_CLOEXEC, 10) : -1;
  if (output >= 0) ::dup2(output, 3);  // kept across the exec (dup2 clears close-on-exec)
  if (input >= 0) ::dup2(input, kChildInputFd);
  // Handlers of the engine are not the program's: caught signals go back to their defaults (ignored
  // ones stay ignored, except SIGPIPE), then every signal is unblocked.
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction sa{};
    if (::sigaction(sig, nullptr, &sa) != 0) continue;
    if ((sa.sa_handler != SIG_DFL && sa.sa_handler != SIG_IGN) || sig == SIGPIPE) {
      sa.sa_handler = SIG_DFL;
      sa.sa_flags = 0;
      ::sigaction(sig, &sa, nullptr);
    }
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execv(s->argv[0], s->argv);
  s->exec_errno = errno == 0 ? ENOEXEC : errno;
  ::_exit(127);
}

// Starts the child and returns once it has exec'd or failed to (the caller's thread waits meanwhile).
// Signals are blocked around the start so no handler of the engine runs on the child's stack.
pid_t start_process(Spawn& spawn) {
  constexpr std::size_t kStack = 64 * 1024;
  std::unique_ptr<char[]> stack(new char[kStack]);
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = ::clone(child_main, stack.get() + kStack, CLONE_VM | CLONE_VFORK | SIGCHLD, &spawn);
  int saved = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = saved;
  return pid;
}

}  // namespace

std::string self_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : exe.parent_path().string();
}

std::string find_program(const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos) return {};
  std::string beside = self_dir();
  if (!beside.empty() && executable(beside + "/" + name)) return beside + "/" + name;
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    if (!dir.empty() && dir.front() == '/' && executable(dir + "/" + name)) return dir + "/" + name;
    start = end + 1;
  }
  return {};
}

ChildResult run_child(const std::vector<std::string>& argv, const ChildOptions& options) {
  ChildResult r;
  if (argv.empty()) {
    r.start_error = "no program given";
    return r;
  }
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    r.start_error = std::strerror(errno);
    return r;
  }
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    r.start_error = std::strerror(errno);
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return r;
  }
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  Spawn spawn{args.data(), out_pipe[1], err_pipe[1], options.output_fd, options.input_fd, ::getpid(), options.own_group, 0};
  pid_t pid = start_process(spawn);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (pid < 0 || spawn.exec_errno != 0) {
    r.start_error = std::strerror(pid < 0 ? errno : spawn.exec_errno);
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    int status;
    while (pid > 0 && ::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return r;
  }
  r.started = true;
  // Set from both sides, so the group exists before anyone signals it.
  if (options.own_group) ::setpgid(pid, pid);
  const pid_t target = options.own_group ? -pid : pid;
  if (options.on_process) options.on_process(pid);

  std::size_t hook = static_cast<std::size_t>(-1);
  if (options.cancel) hook = const_cast<CancelToken*>(options.cancel)->add_hook([target] { ::kill(target, SIGKILL); });

  const bool limited = options.timeout.count() > 0;
  auto deadline = std::chrono::steady_clock::now() + (limited ? options.timeout : std::chrono::milliseconds(0));
  std::string pending;  // a started line of standard output, for on_line
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  int open_fds = 2;
  char buf[65536];
  while (open_fds > 0) {
    auto left = limited ? std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                        : std::chrono::milliseconds(200);
    if (left.count() <= 0) {
      r.timed_out = true;
      ::kill(target, SIGKILL);
      break;
    }
    int n = ::poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 200)));
    if (n < 0 && errno != EINTR) break;
    if (options.cancel && options.cancel->cancelled()) {
      r.cancelled = true;
      ::kill(target, SIGKILL);
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t k = ::read(fds[i].fd, buf, sizeof buf);
      if (k < 0 && errno == EINTR) continue;
      if (k <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
        continue;
      }
      if (i == 0 && options.on_line) {
        pending.append(buf, static_cast<std::size_t>(k));
        std::size_t start = 0;
        for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
          std::size_t end = nl > start && pending[nl - 1] == '\r' ? nl - 1 : nl;
          options.on_line(pending.substr(start, end - start));
        }
        pending.erase(0, start);
        // A line that never ends is cut, so a runaway child cannot fill memory.
        if (pending.size() > options.max_output) pending.clear();
      } else if (i == 0) {
        std::size_t room = options.max_output > r.out.size() ? options.max_output - r.out.size() : 0;
        r.out.append(buf, std::min<std::size_t>(room, static_cast<std::size_t>(k)));
      } else {
        r.err.append(buf, static_cast<std::size_t>(k));
        if (r.err.size() > 2 * kErrTail) r.err.erase(0, r.err.size() - kErrTail);
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) ::close(f.fd);
  if (options.on_line && !pending.empty()) options.on_line(pending);
  // The hook goes before the child is reaped, so it can never signal a reused process id.
  if (options.cancel) {
    const_cast<CancelToken*>(options.cancel)->remove_hook(hook);
    if (options.cancel->cancelled()) {
      r.cancelled = true;
      ::kill(target, SIGKILL);
    }
  }
  if (options.on_process) options.on_process(-1);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) r.code = WEXITSTATUS(status);
  else if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
  if (r.err.size() > kErrTail) r.err.erase(0, r.err.size() - kErrTail);
  return r;
}

}  // namespace sidecar
