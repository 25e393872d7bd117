// The framework's plugins as the app adds them: dialogs, file system, process service, opener, updater.
#pragma once

#include <memory>

#include "host/plugin.hpp"

namespace host {

std::unique_ptr<Plugin> make_dialog_plugin();
std::unique_ptr<Plugin> make_fs_plugin();
std::unique_ptr<Plugin> make_shell_plugin();
std::unique_ptr<Plugin> make_opener_plugin();
std::unique_ptr<Plugin> make_updater_plugin();

}  // namespace host
