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
#include "host/dialogs.hpp"
#include "host/plugin.hpp"
#include "host/result.hpp"

namespace host::plugins {

// The arguments of `open` and `save`: {title, filters, multiple, directory, defaultPath, recursive},
// flat or wrapped in {options: {...}}. Every key is optional. Reads the arguments. Fails with "invalid args `<key>` for command `<command>`: ..." on a wrong type.
Result<FileDialogOptions> parse_file_dialog_options(const Json& payload, const std::string& command);

// The arguments of `message`: {message, title, kind, buttons ("Ok", "OkCancel", "YesNo"), okLabel,
// cancelLabel}. Answers the button chosen: "Ok", "Cancel", "Yes" or "No".
Result<MessageDialogOptions> parse_message_dialog_options(const Json& payload);

// The answer of a file chooser that closed with `paths` chosen: a path, or a list of paths when
// `multiple`; null when it was cancelled (nothing chosen).
Json file_dialog_answer(const std::vector<std::string>& paths, bool multiple);

// The plugin. Dialogs are the app's back end's (App::dialogs), shown on the event thread; each
// answers when the user closes it: `open` a path, a list of paths (multiple) or null when cancelled;
// `save` a path or null; `message` the button pressed.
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
