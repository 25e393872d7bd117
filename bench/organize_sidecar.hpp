// What the organize benchmarks share: the organize sidecar driven over its two pipes, one command at
// a time, the wall time of a piece of work, and sizes from the environment.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "host/process.hpp"

#include "../sidecars/common/proc_stat.hpp"

namespace organize_bench {

using Json = nlohmann::json;

// The sidecar on two pipes, answering one command at a time.
class Sidecar {
 public:
  Sidecar(const std::string& program, const std::string& data_home, std::string name) : name_(std::move(name)) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) std::exit(1);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0), ::dup2(out[1], 1);
      ::close(in[1]), ::close(out[0]);
      ::setenv("XDG_DATA_HOME", data_home.c_str(), 1);
      ::execl(program.c_str(), program.c_str(), "--gui", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]), ::close(out[1]);
    to_ = ::fdopen(in[1], "w");
    from_ = out[0];
  }
  // Closes the engine's input and returns its peak resident size in KiB.
  long finish() {
    std::fclose(to_);
    int status = 0;
    rusage usage{};
    ::wait4(pid_, &status, 0, &usage);
    ::close(from_);
    return usage.ru_maxrss;
  }
  // The engine's peak resident size so far in KiB (VmHWM), 0 when unknown.
  long peak_kib() const { return status_kib("VmHWM:"); }
  // The processor time the engine has used so far (user and system, all its threads), in seconds.
  double cpu_seconds() const {
    auto fields = sidecar::proc_stat_fields(pid_);  // the 14th and 15th fields: user and system time
    if (fields.size() < 13) return 0;
    double ticks = std::atof(fields[11].c_str()) + std::atof(fields[12].c_str());
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
  // The engine's resident size now in KiB (VmRSS), 0 when unknown.
  long resident_kib() const { return status_kib("VmRSS:"); }
  // A size line of the engine's /proc status ("VmHWM:", "VmRSS:") in KiB, 0 when unknown.
  long status_kib(const std::string& field) const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(status, line))
      if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + field.size());
    return 0;
  }
  // Starts the peak over from the present size, so that the next piece of work shows its own peak.
  void reset_peak() const { std::ofstream("/proc/" + std::to_string(pid_) + "/clear_refs") << "5"; }
  Json call(const std::string& command, const Json& payload) { return Json::parse(call_line(command, payload))["payload"]; }
  // The engine's response line, read to its end but not parsed (events on the way are skipped): what
  // the engine took, without the time a client spends building the answer's objects. Read as the
  // shell reads an engine: chunks of 64 KiB cut into lines by its own splitter.
  std::string call_line(const std::string& command, const Json& payload) {
    std::string line = Json{{"type", "command"}, {"requestId", "b"}, {"command", command}, {"payload", payload}}.dump() + "\n";
    std::fwrite(line.data(), 1, line.size(), to_);
    std::fflush(to_);
    std::string response;
    auto take = [&](std::string text) {
      // Envelopes keep their key order: the type comes first.
      if (!response.empty() || text.rfind("{\"type\":\"response\"", 0) != 0) return;
      // ... and "ok" comes before the payload.
      auto ok = text.find("\"ok\":true"), payload_at = text.find("\"payload\":");
      if (ok == std::string::npos || (payload_at != std::string::npos && payload_at < ok)) {
        std::fprintf(stderr, "%s: %s failed: %s\n", name_.c_str(), command.c_str(), text.substr(0, 500).c_str());
        std::exit(1);
      }
      response = std::move(text);
    };
    static char buf[1 << 16];
    for (;;) {
      ssize_t n = ::read(from_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      lines_.feed(std::string_view(buf, static_cast<std::size_t>(n)), take);
      if (!response.empty()) return response;  // a response is the last line the engine writes for a while
    }
    std::fprintf(stderr, "%s: the sidecar ended\n", name_.c_str());
    std::exit(1);
  }

 private:
  std::string name_;
  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  int from_ = -1;
  host::process::LineSplitter lines_;
};

// A positive whole number from the environment, else `fallback`.
inline int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && std::atoi(v) > 0 ? std::atoi(v) : fallback;
}

// The organize sidecar of the build folder this benchmark belongs to.
inline std::string sidecar_program() {
  auto self = std::filesystem::read_symlink("/proc/self/exe");
  return (self.parent_path().parent_path() / "bin" / "vorn-organize-sidecar").string();
}

// Writes `bytes` to a new file at `path`.
inline bool write_file(const std::filesystem::path& path, const std::string& bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  return ::close(fd) == 0 && ok;
}

// A new folder under /tmp named after `program`, and the way out of a benchmark that failed: its
// reason on standard error, the folder removed, status 1.
struct Scratch {
  std::filesystem::path dir;
  std::string program;
  explicit Scratch(std::string name) : program(std::move(name)) {
    std::string pattern = "/tmp/" + program + "-XXXXXX";
    if (!::mkdtemp(pattern.data())) std::exit(1);
    dir = pattern;
  }
  int fail(const char* why) const {
    std::fprintf(stderr, "%s: %s\n", program.c_str(), why);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return 1;
  }
};

// The processor time of this process's waited-for children so far (user and system), in seconds.
inline double children_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

template <class F>
double timed(F&& f) {
  auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace organize_bench
