// The desktop's file choosers and message boxes, as the window host's back end shows them.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "host/result.hpp"

namespace host {

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot; "*" for every file
};

// What a file chooser asks for. Every member is optional.
struct FileDialogOptions {
  std::string title;
  std::vector<FileFilter> filters;
  bool multiple = false;  // several files (open only)
  bool directory = false;  // a folder instead of files (open only)
  std::string default_path;  // the folder to start in, or a file in it (save: the proposed name)
};

// A message box: {message, title, kind ("info", "warning", "error"), buttons ("Ok", "OkCancel",
// "YesNo"), okLabel, cancelLabel}.
struct MessageDialogOptions {
  std::string message;
  std::string title;
  std::string kind = "info";
  std::string buttons = "Ok";
  std::string ok_label;
  std::string cancel_label;
};

enum class FileDialogKind { Open, Save, Folder };

// Dialogs shown above the app's window. Called on the event thread; each answers `done` exactly once,
// on the event thread, when the user closes the dialog (or at once when none can be shown).
class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // The paths chosen; none when cancelled.
  virtual void choose_files(FileDialogKind kind, const FileDialogOptions& options,
                            std::function<void(Result<std::vector<std::string>>)> done) = 0;
  // The button pressed: "Ok", "Cancel", "Yes" or "No".
  virtual void show_message(const MessageDialogOptions& options, std::function<void(Result<std::string>)> done) = 0;
};

}  // namespace host
