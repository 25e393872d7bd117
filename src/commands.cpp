// The one list of the shell's command registrations: one line per feature.
#include "commands.hpp"

#include "preset_library.hpp"

host::CommandTable shell_commands() {
  host::CommandTable table;
  register_preset_library_commands(table);
  return table;
}
