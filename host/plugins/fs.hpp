// The file-system plugin ("plugin:fs|..."): path status, folders, whole-file reads and text writes,
// files opened and read by resource id, and folder watches, every path checked against the fs scope.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/base_directories.hpp"
#include "host/command.hpp"
#include "host/json.hpp"
#include "host/path_policy.hpp"
#include "host/plugin.hpp"
#include "host/resources.hpp"
#include "host/result.hpp"

namespace host::plugins {

// What a command runs with: the app's identifier (for base directories), the scope, the resource
// table and the web view whose page holds the resources it makes.
struct FsEnv {
  std::string identifier;
  PathPolicy scope;
  ResourceTable* resources = nullptr;
  std::string webview;
  // When set, `read_file` of a file larger than an inline answer leaves the open file here (and
  // answers null) for the page's own process to read.
  std::optional<FileAnswer>* large_file = nullptr;
};

// A folder (or file) watch on inotify. Events go to the sink from the watch's own thread, in order.
// Without a delay every change is sent at once as {type, paths: [path], attrs: {}}. With a delay, the
// changes are gathered until the delay has passed without a further change and then sent as ONE
// event whose paths are the changed paths in order of first change and whose type is the common type
// of the gathered changes, or "any" when they differ.
class FsWatcher : public Resource {
 public:
  using Sink = std::function<void(Json event)>;

  struct Options {
    std::vector<std::filesystem::path> paths;  // absolute; each must exist
    bool recursive = false;                    // also every folder below, including ones made later
    std::optional<std::chrono::milliseconds> delay;
  };

  // Starts watching. Fails when inotify cannot be used or a path cannot be watched.
  // `on_end` runs once when the watch ends (the resource is released), after the last event.
  static Result<std::shared_ptr<FsWatcher>> start(Options options, Sink sink, std::function<void()> on_end = {});

  // Stops the watch thread and waits for it; pending gathered changes are dropped.
  ~FsWatcher() override;
  std::string kind() const override { return "fs:watch"; }

  struct Impl;

 private:
  explicit FsWatcher(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Starts a watch from the command's arguments {paths | path, options: {baseDir, recursive, delayMs}}
// and adds it to the resource table; answers the resource id.
Result<Json> start_fs_watch(const Json& args, const FsEnv& env, FsWatcher::Sink sink, std::function<void()> on_end);

// The plugin itself. Scopes come from the app's permission tables (global scope "fs" plus the command
// scopes of the grants that admitted the call) unless a fixed scope is given (tests).
class FsPlugin : public Plugin {
 public:
  struct Options {
    std::optional<PathPolicy> scope;     // replaces the permission tables' scope
    ResourceTable* resources = nullptr;  // default: the app's (at set-up), else a table of the plugin's own
    std::optional<std::string> identifier;  // default: the app context's identifier
  };

  FsPlugin() : commands_(commands()) {}
  explicit FsPlugin(Options options) : options_(std::move(options)), commands_(commands()) {}

  std::string name() const override { return "fs"; }
  Status setup(App& app) override;
  bool handle(const std::string& command, CommandCall& call) override;
  std::vector<std::string> init_scripts() const override;
  void on_page_load(App& app, const std::string& webview) override;

 private:
  ResourceTable& table() const { return options_.resources ? *options_.resources : *own_table_; }
  // What a call's command runs with: the identifier, the call's scope, the table and its web view.
  FsEnv env_of(const CommandCall& call) const;
  CommandTable commands();

  Options options_;
  std::shared_ptr<ResourceTable> own_table_ = std::make_shared<ResourceTable>();
  CommandTable commands_;
};

}  // namespace host::plugins
