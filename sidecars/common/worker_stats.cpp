#include "worker_stats.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <sstream>

namespace sidecar {

namespace {

// CPU time of a process, or of one thread of this one (`thread`), in clock ticks; 0 when it is gone
// (a thread's own figure is under /proc/self/task: /proc/<thread id> counts its whole process). Read
// with plain system calls: a process that ends between the open and the read makes the read fail
// (ESRCH), which a file stream turns into an exception that would end the engine from its progress
// thread.
std::uint64_t cpu_ticks(pid_t pid, bool thread) {
  std::string text;
  const std::string path = (thread ? "/proc/self/task/" : "/proc/") + std::to_string(pid) + "/stat";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[1024];
  ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n <= 0) return 0;
  text.assign(buf, static_cast<std::size_t>(n));
  auto close = text.rfind(')');
  if (close == std::string::npos || close + 2 > text.size()) return 0;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  std::uint64_t utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
    if (i == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
  }
  return utime + stime;
}

}  // namespace

WorkerStatsMeter::WorkerStatsMeter(std::size_t total, Describe describe)
    : total_(total), describe_(std::move(describe)), started_(std::chrono::steady_clock::now()), last_(started_) {}

Json WorkerStatsMeter::next(const BatchProgress& bp) {
  auto now = std::chrono::steady_clock::now();
  double wall = std::chrono::duration<double>(now - last_).count();
  last_ = now;
  double elapsed = std::chrono::duration<double>(now - started_).count();
  const double tick_hz = static_cast<double>(::sysconf(_SC_CLK_TCK));
  Json slots = Json::array();
  double total_cpu = 0;
  std::size_t active = 0;
  std::map<pid_t, std::uint64_t> ticks;
  for (const auto& s : bp.slots) {
    // The child process of the slot, else the engine's thread that does its work in-process.
    const pid_t task = s.pid > 0 ? s.pid : s.thread;
    Json slot = {{"slot", s.slot}, {"pid", task > 0 ? Json(task) : Json()}};
    if (s.item) {
      ++active;
      if (describe_) describe_(*s.item, slot);
    }
    if (task > 0) {
      std::uint64_t t = cpu_ticks(task, s.pid <= 0);
      ticks[task] = t;
      auto before = ticks_.find(task);
      if (before != ticks_.end() && wall > 0 && t >= before->second) {
        double pct = static_cast<double>(t - before->second) / tick_hz / wall * 100.0;
        slot["cpuPct"] = std::round(pct * 10) / 10;
        total_cpu += pct;
      }
    }
    slots.push_back(slot);
  }
  ticks_ = std::move(ticks);
  double fps = elapsed > 0 ? static_cast<double>(bp.finished) / elapsed : 0;
  return {{"totalCpuPct", std::round(total_cpu * 10) / 10}, {"workerSlotCount", bp.slots.size()}, {"activeWorkerCount", active},
          {"taskWorkerCount", active}, {"completedCount", bp.finished}, {"totalCount", total_},
          {"filesPerSecond", fps}, {"etaSeconds", fps > 0 ? static_cast<double>(total_ - bp.finished) / fps : 0},
          {"averageFileMs", bp.finished > 0 ? elapsed * 1000 * static_cast<double>(std::min(bp.slots.size(), total_)) / static_cast<double>(bp.finished) : 0},
          {"slots", slots}, {"sequence", ++sequence_}};
}

}  // namespace sidecar
