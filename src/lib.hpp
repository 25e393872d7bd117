// The shell's start-up.
#pragma once

namespace vorn {

// The whole start-up; returns the process's exit code (0, 1 or 101). Main thread, once.
int run();

}  // namespace vorn
