// The dialog plugin ("plugin:dialog|..."): the system's open and save file choosers and message boxes.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/json.hpp"
#include "host/command.hpp"
#include "host/plugin.hpp"
#include "host/result.hpp"

namespace host::plugins {

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot; "*" for every file
};

// The arguments of `open` and `save`: {title, filters, multiple, directory, defaultPath, recursive},
// flat or wrapped in {options: {...}}. Every key is optional.
struct FileDialogOptions {
  std::string title;
  std::vector<FileFilter> filters;
  bool multiple = false;
  bool directory = false;
  std::string default_path;
};

// Reads the arguments. Fails with "invalid args `<key>` for command `<command>`: ..." on a wrong type.
Result<FileDialogOptions> parse_file_dialog_options(const Json& payload, const std::string& command);

// The case-insensitive glob of one extension ("jpg" -> "*.[jJ][pP][gG]").
std::string extension_pattern(const std::string& extension);

// The arguments of `message`: {message, title, kind, buttons ("Ok", "OkCancel", "YesNo"), okLabel,
// cancelLabel}. Answers the button chosen: "Ok", "Cancel", "Yes" or "No".
struct MessageDialogOptions {
  std::string message;
  std::string title;
  std::string kind = "info";  // "info", "warning" or "error"
  std::string buttons = "Ok";
  std::string ok_label;
  std::string cancel_label;
};
Result<MessageDialogOptions> parse_message_dialog_options(const Json& payload);

// The plugin. Dialogs are shown on the event thread and answer when the user closes them:
// `open` a path, a list of paths (multiple) or null when cancelled; `save` a path or null.
//
// Test seam: when the environment variable VORN_TEST_DIALOG_REPLIES names a JSON file holding an
// array, each dialog answers the next element of it (null once they are used up) and nothing is
// shown. The file is read at the first dialog.
class DialogPlugin : public Plugin {
 public:
  // With a replies file (a JSON array), dialogs are not shown: each answers the file's next entry,
  // and cancel (null) once they are used up (the end-to-end tests' way through dialogs).
  explicit DialogPlugin(std::string canned_replies_file = {});
  std::string name() const override { return "dialog"; }
  bool handle(const std::string& command, CommandCall& call) override;
  std::vector<std::string> init_scripts() const override;

 private:
  void show(const std::string& command, CommandCall& call);
  // The next canned reply when the test seam is on; none when it is off.
  std::optional<Result<Json>> next_canned_reply();

  std::mutex mutex_;
  std::string canned_file_;
  bool canned_loaded_ = false;
  std::string canned_error_;
  std::optional<std::deque<Json>> canned_;
  CommandTable commands_;
};

// The page's global API member `dialog` (window.__VORN__.dialog).
std::string dialog_global_api_script();

}  // namespace host::plugins
