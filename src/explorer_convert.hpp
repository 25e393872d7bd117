// The Explorer hand-off, shell side: request files from the program's own command line, from a later
// start and from the per-user request folder are checked, validated, deleted and queued until the
// page drains them; the page confirms each with an acknowledge.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "host/app.hpp"
#include "host/command.hpp"
#include "host/json.hpp"
#include "host/result.hpp"
#include "vorn_generated/formats.hpp"

namespace vorn {

inline constexpr std::size_t kRequestFileMaxBytes = 1048576;
inline constexpr std::size_t kRequestMaxPaths = 10000;
inline constexpr const char* kRequestFileFlag = "--vorn-request-file";
inline constexpr const char* kRequestsEvent = "explorer-convert://requests";
inline constexpr const char* kActionConvert = "explorer-convert";
inline constexpr const char* kActionCatalogAdd = "explorer-catalog-add-folder";

// Where a request's output goes: the module's output kind and one of its output ids.
struct ExplorerConvertOutput {
  std::string kind;
  std::string id;
};

// One validated Explorer request, fields in the order of its JSON form.
struct ExplorerConvertRequest {
  std::uint64_t version = 1;
  std::string requestId;
  std::string action;
  std::string module;
  ExplorerConvertOutput output;
  std::vector<std::string> paths;
  std::string receivedAt;
  // The file the request was read from (deleted then, unless that failed); empty when none. Not part
  // of the JSON form.
  std::filesystem::path source;
};

// The pending Explorer requests in arrival order, no two with the same id, behind one mutex.
// Registered empty before the setup hook runs; the window host owns it until the process ends.
// Any thread, under `mutex`.
struct ExplorerConvertState {
  std::mutex mutex;
  std::vector<ExplorerConvertRequest> pending;
  // Why request files in the folder were refused, until the page takes the sentences (at most
  // kRejectionsKept, the newest).
  std::vector<std::string> rejected;
};
inline constexpr std::size_t kRejectionsKept = 20;

// The outputs a module's requests may name, in menu order ("audio", "pictures", "video"), or none.
std::optional<std::span<const vorn::formats::Format* const>> shipped_outputs(std::string_view module);
// The output kind of a module ("audio-format", "image-format", "video-container"), or none.
std::optional<std::string_view> expected_output_kind(std::string_view module);

// The per-user request folder: the local data folder, the namespace without hyphens, then
// "explorer-requests". Fails with "XDG_DATA_HOME: <reason>" when there is no local data folder.
host::Result<std::filesystem::path> request_dir(std::string_view app_data_namespace);
// The folder of the default namespace, and that of the app's release channel.
host::Result<std::filesystem::path> request_dir();
host::Result<std::filesystem::path> request_dir_of(const host::App* app);

// Validates one request document. Fails with the sentence of the first check that fails.
host::Result<ExplorerConvertRequest> parse_request(std::string_view bytes);

// Loads one request file of `dir`: refuses a path outside the folder (untouched), deletes a file
// over the size cap unread, validates the rest and deletes the file of a valid request (remembered as
// its `source`). Fails with one sentence. Blocking file work.
host::Result<ExplorerConvertRequest> load_request_file(const std::filesystem::path& file,
                                                       const std::filesystem::path& dir);

// Where files that hold no valid request are set aside, once, so that no later start or folder scan
// reads them again: the subfolder "rejected" of `dir`.
std::filesystem::path rejected_dir(const std::filesystem::path& dir);

// Appends `request` unless a request of its id is pending.
void push_pending(ExplorerConvertState& state, ExplorerConvertRequest request);

// Deletes the request files of `dir` (extension "json", not below subfolders) that hold a valid
// request of one of these ids, reading each file once. Files over the size cap are passed over unread.
void delete_request_files_of(const std::filesystem::path& dir, const std::set<std::string, std::less<>>& request_ids);
void delete_request_files_by_id(const std::filesystem::path& dir, std::string_view request_id);

// The request path named by the first usable "--vorn-request-file" flag of `args`, or none.
std::optional<std::string> request_path_in_args(const std::vector<std::string>& args);

// The JSON form the drain answers.
host::Json request_to_json(const ExplorerConvertRequest& request);

// Takes in the requests waiting at start-up: the one named by the program's own command line and
// those in the per-user request folder. Called once by the setup hook, before logging starts.
// Event thread; never fails.
void init_explorer_requests(host::App& app);
// The same with the command line given.
void init_explorer_requests(host::App& app, const std::vector<std::string>& args);

// Queues the request file named by the first usable "--vorn-request-file" flag of `args` (program
// path first) and tells the page. Every failure is dropped. Event thread.
void handle_request_args(host::App& app, const std::vector<std::string>& args);

// Unminimises, shows and focuses the window "main" when it exists, ignoring each failure.
void focus_main_window(host::App& app);

// The running instance's answer to a later start: takes in its request, then brings the window
// forward. The working folder is not used. Event thread; never fails.
void on_second_instance(host::App& app, std::vector<std::string> args, std::string cwd);

// Declares "explorer_convert_drain_rejections" (the sentences of refused request files, once), and
// "explorer_convert_drain_requests" and "explorer_convert_ack_request" {requestId}, both on
// the blocking pool: each deletes the files of the requests it takes (their own, then one scan of the
// folder for other files of their ids), never on the event thread.
void register_explorer_intake_commands(host::CommandTable& table);

}  // namespace vorn
