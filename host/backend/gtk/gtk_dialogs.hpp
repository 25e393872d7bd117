// Internal to the GTK back end: the native file chooser (the desktop portal where there is one) and
// message boxes.
#pragma once

#include "host/dialogs.hpp"

namespace host {

// The case-insensitive glob of one extension ("jpg" -> "*.[jJ][pP][gG]").
std::string extension_pattern(const std::string& extension);

// GTK's dialogs. Event thread; without a display each answers at once with a failure.
class GtkDialogs : public Dialogs {
 public:
  void choose_files(FileDialogKind kind, const FileDialogOptions& options,
                    std::function<void(Result<std::vector<std::string>>)> done) override;
  void show_message(const MessageDialogOptions& options, std::function<void(Result<std::string>)> done) override;
};

}  // namespace host
