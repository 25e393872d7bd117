// Work an engine finishes before it ends, also once its input has closed: while an ExitHold lives (a
// catalog write left for after an answer), the engine's exit watchdog waits for it instead of ending
// the process in the middle of it. Holds are counted process-wide; any thread may take one.
#pragma once

#include <atomic>

namespace sidecar {

inline std::atomic<int> exit_holds{0};

class ExitHold {
 public:
  ExitHold() { exit_holds.fetch_add(1); }
  ~ExitHold() { exit_holds.fetch_sub(1); }
  ExitHold(const ExitHold&) = delete;
  ExitHold& operator=(const ExitHold&) = delete;
};

}  // namespace sidecar
