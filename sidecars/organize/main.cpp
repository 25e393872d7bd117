// The organize sidecar: the JSON-lines protocol (--gui) and the automation API (--api --port=N) over
// its catalog (SQLite) with a parallel folder walk and content hashes: catalog sources, the index walk
// with its progress, cancelling and continuing, file search, exact duplicate groups, and the journaled
// duplicate apply with its revert.
#include "common/app_main.hpp"
#include "organize/commands.hpp"

int main(int argc, char** argv) {
  sidecar::Program program;
  program.name = "vorn-organize-sidecar";
  program.capabilities_command = "get_capabilities";
  program.check_engine = organize::open_catalog;
  program.without_engine = {"get_capabilities", "cancel_scan"};
  program.add_commands = organize::register_organize_commands;
  return sidecar::program_main(argc, argv, program);
}
