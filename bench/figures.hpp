// What the media benchmarks share: the cores both sides are pinned to, the median of paired rounds,
// and the one line per figure that scripts/bench.sh gathers into its closing table:
//   figure|<what was measured>|<wall ratio>|<processor-time ratio, or ->|<goal>
// A ratio is the baseline's time over the engine's (1.0 or more: the engine is at or past it).
#pragma once

#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace bench {

// Pins this process, and so every child it starts (the engine, its encoders and the raw commands),
// to the cores of a list such as "0-3" or "0,2,4-5" (BENCH_CPUS), or by default to the first four
// cores it may use, so that both sides of a figure get the same cores. The number of cores pinned.
inline unsigned pin_cores() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return 1;
  cpu_set_t chosen;
  CPU_ZERO(&chosen);
  const char* list = std::getenv("BENCH_CPUS");
  if (list && *list) {
    for (const char* p = list; *p;) {
      char* end = nullptr;
      long lo = std::strtol(p, &end, 10), hi = lo;
      if (end == p) break;
      if (*end == '-') hi = std::strtol(end + 1, &end, 10);
      for (long c = lo; c <= hi && c < CPU_SETSIZE; ++c)
        if (c >= 0 && CPU_ISSET(c, &allowed)) CPU_SET(c, &chosen);
      p = *end == ',' ? end + 1 : end;
      if (*end != ',') break;
    }
  } else {
    for (int c = 0, n = 0; c < CPU_SETSIZE && n < 4; ++c)
      if (CPU_ISSET(c, &allowed)) {
        CPU_SET(c, &chosen);
        ++n;
      }
  }
  if (CPU_COUNT(&chosen) == 0 || ::sched_setaffinity(0, sizeof chosen, &chosen) != 0) return static_cast<unsigned>(std::max(1, CPU_COUNT(&allowed)));
  return static_cast<unsigned>(CPU_COUNT(&chosen));
}

inline double median(std::vector<double> xs) {
  if (xs.empty()) return 0;
  std::sort(xs.begin(), xs.end());
  std::size_t m = xs.size() / 2;
  return xs.size() % 2 ? xs[m] : (xs[m - 1] + xs[m]) / 2;
}

// The rounds of a figure: each side timed (its wall time returned, its processor time set) in turns,
// the engine first in even rounds and the baseline first in odd ones; `report` hears of each round.
struct Rounds {
  std::vector<double> walls, cpus, engine_times, baseline_times;  // ratios are baseline / engine
  double wall() const { return median(walls); }
  double cpu() const { return median(cpus); }
};
template <class EngineSide, class BaselineSide, class Report>
Rounds alternate(int rounds, EngineSide engine_side, BaselineSide baseline_side, Report report) {
  Rounds r;
  for (int n = 0; n < rounds; ++n) {
    double engine_cpu = 0, baseline_cpu = 0, engine_s, baseline_s;
    if (n % 2 == 0) {
      engine_s = engine_side(engine_cpu);
      baseline_s = baseline_side(baseline_cpu);
    } else {
      baseline_s = baseline_side(baseline_cpu);
      engine_s = engine_side(engine_cpu);
    }
    r.walls.push_back(baseline_s / engine_s);
    r.cpus.push_back(baseline_cpu / engine_cpu);
    r.engine_times.push_back(engine_s);
    r.baseline_times.push_back(baseline_s);
    report(n + 1, engine_s, engine_cpu, baseline_s, baseline_cpu);
    std::fflush(stdout);
  }
  return r;
}

// The figure's line for the closing table; a processor-time ratio below 0 is printed as "-".
inline void print_figure(const std::string& what, double wall_ratio, double cpu_ratio, const std::string& goal) {
  char cpu[32] = "-";
  if (cpu_ratio >= 0) std::snprintf(cpu, sizeof cpu, "%.2f", cpu_ratio);
  std::printf("figure|%s|%.2f|%s|%s\n", what.c_str(), wall_ratio, cpu, goal.c_str());
  std::fflush(stdout);
}

}  // namespace bench
