// Turning the file-manager commands ("Convert to" and "Add folder to Vorn Catalog") on and off for
// the current user, and reporting their state. The decisions are made once, over a
// `RegistrationHost` that holds the wanted flags and runs the registration: on Windows the registry
// key and the shipped PowerShell scripts, on Linux the file-manager actions this build installs.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/command.hpp"
#include "host/json.hpp"
#include "host/result.hpp"

namespace vorn {

struct ExplorerConvertRegistrationStatus {
  std::string status;  // "on", "off", "needs-repair" or "unavailable"
  bool enabled = false;
  bool convertEnabled = false;
  bool catalogEnabled = false;
  bool packageRegistered = false;
  bool classicRegistered = false;
  std::string detail;
};
host::Json registration_to_json(const ExplorerConvertRegistrationStatus& s);

inline constexpr const char* kNotStableSentence =
    "File Explorer shortcuts belong to the Vorn Suite release; staging and dev builds do not add or remove them.";
inline constexpr const char* kNotBundledSentence = "The File Explorer command is not bundled in this build.";
inline constexpr const char* kScriptMissingSentence = "The File Explorer registration script is missing.";
inline constexpr const char* kCouldNotUpdateSentence = "Could not update the File Explorer command. Try Repair.";
inline constexpr const char* kCouldNotReadSentence = "Could not read File Explorer registration status.";
inline constexpr const char* kIncompleteSentence =
    "File Explorer shortcuts are incomplete or out of date. Click Repair to rewrite the classic commands.";
inline constexpr const char* kClassicSuffixWindows =
    " in the classic File Explorer menu. On Windows 11, open Show more options to use them.";

// What a registration run printed: "VORN_EXPLORER_CLASSIC=", "VORN_EXPLORER_WIN11=" and
// "VORN_EXPLORER_WIN11_DETAIL=" lines.
struct ScriptReport {
  std::optional<std::string> classic;
  std::optional<std::string> win11;
  std::optional<std::string> win11Detail;
};
ScriptReport parse_script_report(std::string_view text);

// The text as a PowerShell single-quoted literal: quotes around it, each single quote doubled.
std::string ps_quote(std::string_view text);

ExplorerConvertRegistrationStatus unavailable_status(std::string sentence);
ExplorerConvertRegistrationStatus needs_repair_status(bool convert, bool catalog);

enum class RegistrationScript { Register, Unregister };

// Where the wanted flags live and how the commands are registered. Blocks; event thread.
class RegistrationHost {
 public:
  virtual ~RegistrationHost() = default;
  // None when a status query can run; else the "unavailable" sentence.
  virtual std::optional<std::string> missing_for_status() = 0;
  // None when `script` can run; else the "unavailable" sentence.
  virtual std::optional<std::string> missing_for(RegistrationScript script) = 0;
  // One stored value ("ConvertEnabled", "Enabled", "CatalogEnabled"), trimmed; none when absent or empty.
  virtual std::optional<std::string> read_value(const std::string& name) = 0;
  // Stores the flags and where the running program lives; failures are not reported.
  virtual void write_values(bool convert, bool catalog) = 0;
  // Runs a registration (or, with `status_only`, the status query of Register) and answers its
  // report text, or an error when it could not be run.
  virtual host::Result<std::string> run(RegistrationScript script, bool status_only) = 0;
  // What follows the phrase of the detail when only the classic commands are registered.
  virtual std::string classic_suffix() { return kClassicSuffixWindows; }
};

// The detail sentence for the wanted and registered flags.
std::string status_detail(bool convert, bool catalog, bool classic, bool package,
                          const std::optional<std::string>& win11_detail, std::string_view classic_suffix);

ExplorerConvertRegistrationStatus status_from_script(RegistrationHost& host);
ExplorerConvertRegistrationStatus registration_status(RegistrationHost& host, std::string_view channel);
ExplorerConvertRegistrationStatus set_registration(RegistrationHost& host, std::string_view channel, bool convert,
                                                   bool catalog);

// ---- Windows: the registry key through PowerShell ---------------------------------------------

struct ProcessOutput {
  int exitCode = 0;
  std::string out;
  std::string err;
};
// Starts one program without a console window, waits for it and collects both streams.
class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  virtual host::Result<ProcessOutput> run(const std::string& program, const std::vector<std::string>& args) = 0;
};

// The shipped scripts in `explorer_dir` (none: not bundled), PowerShell children through `runner`.
// `executable` is the running program's path, when known.
std::unique_ptr<RegistrationHost> make_powershell_host(std::shared_ptr<ProcessRunner> runner,
                                                       std::optional<std::filesystem::path> explorer_dir,
                                                       std::optional<std::filesystem::path> executable);

// ---- Linux: actions of the desktop's file managers ---------------------------------------------

// Where the file-manager actions go and what they run.
struct FileManagerLayout {
  std::filesystem::path data_dir;      // the user's data folder ($XDG_DATA_HOME)
  std::filesystem::path values_file;   // the stored flags
  std::filesystem::path request_tool;  // the program the actions run
};

// The layout of this user and this build: the data folder, "VornSuite/explorer-convert" under the
// configuration folder, and "vorn-explorer-request" beside the running program.
host::Result<FileManagerLayout> default_file_manager_layout();

// The files the actions consist of, relative to the data folder, with their content; the convert
// actions when `convert`, the catalog action when `catalog`. Dolphin service menus (.desktop) and
// GNOME Files scripts.
struct ActionFile {
  std::filesystem::path path;
  std::string content;
  bool executable = false;
};
std::vector<ActionFile> file_manager_actions(const std::filesystem::path& request_tool, bool convert, bool catalog);

std::unique_ptr<RegistrationHost> make_file_manager_host(FileManagerLayout layout);

// Declares "explorer_convert_registration_status" and "explorer_convert_set_registration"
// {convertEnabled, catalogEnabled}; each makes its host with `make_host` on the event thread.
void register_explorer_registration_commands(host::CommandTable& table,
                                             std::function<std::unique_ptr<RegistrationHost>()> make_host);
// The host of this platform (the file-manager actions on Linux), or an "unavailable" host.
std::unique_ptr<RegistrationHost> make_platform_registration_host();

}  // namespace vorn
