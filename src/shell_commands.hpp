// The shell's own (unprefixed) commands: one table, filled by each feature from its own file.
//
// Adding a command: declare it in its feature's file (a register_<feature>_commands function that
// adds it to the table with its body and thread, see host/command.hpp), add that function's call to
// shell_commands() in shell_commands.cpp, and grant it in the feature's permission manifest under
// config/permissions/. Names without a body answer "Command <name> not found".
#pragma once

#include "host/command.hpp"

namespace vorn {

// Every command of the shell. Made once at start-up; read-only after.
host::CommandTable shell_commands();

}  // namespace vorn
