// The organize sidecar: the JSON-lines protocol (--gui) and the automation API (--api --port=N) over
// its catalog (SQLite) with a parallel folder walk and content hashes: catalog sources, the index walk
// and the detector scan with their progress, cancelling and continuing, file search, exact duplicate
// groups, the review inbox and plan, and journaled applies (duplicates, junk, plan moves, loudness,
// edge silence, renames, tag fixes) with their revert.
#include "common/app_main.hpp"
#include "common/picture_metadata.hpp"
#include "organize/organize_commands.hpp"

int main(int argc, char** argv) {
  // Save inventories and the pictures organiser read photo metadata on several threads at once: the
  // metadata library's XMP lock is set up before any of them starts.
  sidecar::start_metadata();
  sidecar::Program program;
  program.name = "vorn-organize-sidecar";
  program.capabilities_command = "get_capabilities";
  program.check_engine = organize::open_catalog;
  program.without_engine = {"get_capabilities", "cancel_scan"};
  program.add_commands = organize::register_organize_commands;
  const int code = sidecar::program_main(argc, argv, program);
  // Rows and hashes still going in after an answer are written before anything of the process goes.
  organize::close_catalog();
  return code;
}
