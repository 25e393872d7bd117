// Construction of the framework's plugins with their default settings.
#include "host/plugins.hpp"
#include "plugins/dialog.hpp"
#include "plugins/fs.hpp"
#include "plugins/opener.hpp"
#include "plugins/shell.hpp"
#include "plugins/updater.hpp"

namespace host {

std::unique_ptr<Plugin> make_dialog_plugin(const PluginSeams& seams) {
  return std::make_unique<plugins::DialogPlugin>(seams.dialog_replies);
}

// Default options carry no fixed scope, so each call is checked against the app's permission
// tables, and setup fills in the app's resource table.
std::unique_ptr<Plugin> make_fs_plugin() { return std::make_unique<plugins::FsPlugin>(); }

std::unique_ptr<Plugin> make_shell_plugin(std::vector<std::string> page_environment, const PluginSeams& seams) {
  plugins::ProcessServiceSettings settings;
  settings.page_environment = std::move(page_environment);
  // An empty log path leaves the default opener in place; otherwise only the URL action is taken
  // from the recording set, built right here.
  if (!seams.opener_log.empty()) settings.open_with_default = plugins::recording_opener_actions(seams.opener_log).open_url;
  return std::make_unique<plugins::ShellPlugin>(std::move(settings));
}

std::unique_ptr<Plugin> make_opener_plugin(const PluginSeams& seams) {
  plugins::OpenerOptions options;
  // Captures the log by value because `seams` is only borrowed and may be gone when this function
  // runs.
  if (!seams.opener_log.empty()) options.actions = [log = seams.opener_log] { return plugins::recording_opener_actions(log); };
  return std::make_unique<plugins::OpenerPlugin>(std::move(options));
}

std::unique_ptr<Plugin> make_updater_plugin(const PluginSeams& seams) {
  // Passed by position and without an emptiness check, so the order must match UpdaterStandIn.
  return std::make_unique<plugins::UpdaterPlugin>(
      plugins::UpdaterStandIn{seams.updater_endpoint, seams.updater_ca_file, seams.updater_pubkey});
}

}  // namespace host
