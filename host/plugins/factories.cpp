// Construction of the framework's plugins with their default settings.
#include "host/plugins.hpp"
#include "plugins/dialog.hpp"
#include "plugins/fs.hpp"
#include "plugins/opener.hpp"
#include "plugins/shell.hpp"
#include "plugins/updater.hpp"

namespace host {

std::unique_ptr<Plugin> make_dialog_plugin() { return std::make_unique<plugins::DialogPlugin>(); }
std::unique_ptr<Plugin> make_fs_plugin() { return std::make_unique<plugins::FsPlugin>(); }
std::unique_ptr<Plugin> make_shell_plugin() { return std::make_unique<plugins::ShellPlugin>(); }
std::unique_ptr<Plugin> make_opener_plugin() { return std::make_unique<plugins::OpenerPlugin>(); }
std::unique_ptr<Plugin> make_updater_plugin() { return std::make_unique<plugins::UpdaterPlugin>(); }

}  // namespace host
