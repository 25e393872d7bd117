// Plugins: named groups of commands ("plugin:<name>|<command>") with their own set-up and page scripts.
#pragma once

#include <string>
#include <vector>

#include "host/invoke.hpp"
#include "host/result.hpp"

namespace host {

class App;

class Plugin {
 public:
  virtual ~Plugin() = default;

  // The name in command keys, e.g. "fs" for "plugin:fs|stat".
  virtual std::string name() const = 0;

  // Called once, on the event thread, in the order the plugins were added. An error stops the app
  // before its window opens ("failed to initialize plugin `<name>`: <error>").
  virtual Status setup(App& app) { return {}; }

  // An admitted call of one of this plugin's commands. Returns false when the plugin has no command
  // of that name (the bridge then fails the call with "Command <key> not found"). Otherwise the
  // plugin answers `call.responder` exactly once, now or later, from any thread.
  // Runs on the event thread: long work belongs on the runtime's pools.
  virtual bool handle(const std::string& command, CommandCall& call) = 0;

  // Scripts that run in every page before the page's own scripts, after the bridge bootstrap.
  virtual std::vector<std::string> init_scripts() const { return {}; }

  // A page (re)loaded in a web view: per-page resources and listeners may be dropped.
  virtual void on_page_load(App& app, const std::string& webview) {}

  // The app is about to end (event thread).
  virtual void on_exit(App& app) {}
};

}  // namespace host
