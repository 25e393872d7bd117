// The program behind the file managers' actions (vorn-explorer-request): writes one request file for
// the picked command and the selected items into the per-user hand-off folder, in the same format as
// the Windows command library, and starts the shell with it.
//
//   vorn-explorer-request convert <module> <kind> <id> [path...]
//   vorn-explorer-request catalog [folder...]
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "host/result.hpp"

namespace vorn {

// What the action asked for, read from the tool's arguments (program name first).
struct ToolRequest {
  bool catalog = false;
  std::string module, kind, id;  // a shipped convert output, for "convert"
  std::vector<std::string> paths;
};
// Fails on an unknown command or an output that is not on the "Convert to" menu.
host::Result<ToolRequest> parse_tool_args(const std::vector<std::string>& args);

// The request document (UTF-8, no white space) for `request` with this id and time text. Paths that
// are not valid UTF-8 cannot stand in it and are left out.
std::string compose_tool_request(const ToolRequest& request, const std::string& request_id,
                                 const std::string& received_at);

// A new request id in registry form: "{", 32 upper-case hex digits in groups of 8-4-4-4-12, "}".
std::string new_request_id();

// The whole run: nothing when the picked command is switched off in the app's settings (an error that
// says so), else absolute paths (relative ones against `cwd`; for "catalog" only folders), the file
// written into `<data>/VornSuite/explorer-requests` (never replacing one), then the shell named by the
// stored InstallDir and MainExe started with "--vorn-request-file <file>". Answers the file written,
// none when there was nothing to hand over, or an error.
host::Result<std::optional<std::filesystem::path>> run_request_tool(const std::vector<std::string>& args,
                                                                     const std::filesystem::path& cwd);

// Says why a run handed nothing over: on the error output and, where `notify-send` is found on the
// PATH, as a desktop notification.
void tell_why_nothing_was_done(const std::string& sentence);

}  // namespace vorn
