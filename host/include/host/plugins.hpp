// The framework's plugins as the app adds them: dialogs, file system, process service, opener, updater.
#pragma once

#include <memory>

#include "host/plugin.hpp"

#include <string>
#include <vector>

namespace host {

// Stand-ins a test harness may put in place of the desktop's services. The app fills them from its
// own test wiring; empty fields leave the real services in place.
struct PluginSeams {
  std::string opener_log;      // opening records one JSON line per action in this file instead
  std::string dialog_replies;  // dialogs answer from this file's JSON array, in order, instead
  // The updater asks this release service instead (an https manifest URL, a CA bundle to trust for
  // it, the key its releases are signed with).
  std::string updater_endpoint;
  std::string updater_ca_file;
  std::string updater_pubkey;
};

std::unique_ptr<Plugin> make_dialog_plugin(const PluginSeams& seams = {});
std::unique_ptr<Plugin> make_fs_plugin();
// `page_environment`: the environment variables a page may set on a program it starts.
std::unique_ptr<Plugin> make_shell_plugin(std::vector<std::string> page_environment, const PluginSeams& seams = {});
std::unique_ptr<Plugin> make_opener_plugin(const PluginSeams& seams = {});
std::unique_ptr<Plugin> make_updater_plugin(const PluginSeams& seams = {});

}  // namespace host
