// One running instance per application identifier: a later start hands its working folder and
// argument list to the running instance and ends, before it opens any window.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/plugin.hpp"
#include "host/result.hpp"

namespace host::single_instance {

// What a later start hands over.
struct Handoff {
  std::vector<std::string> args;  // its own program path first
  std::string cwd;                // empty when it could not be determined
  // Drawn once per start and sent with every try, so the running instance hears a start that tried
  // again only once. Empty from a start of the previous message format.
  std::string id;
};

// The hand-off message: "VSH2", the start's 16-byte id, a 32-bit little-endian item count, then each
// item (the working folder first, then the arguments) as a 32-bit little-endian length and its
// bytes. Any byte may appear in an item, so every path arrives whole. The previous format ("VSH1",
// without the id) is still read. `encode` draws a new id when the hand-off has none.
std::string encode(const Handoff& handoff);
// The hand-off of one whole message; none when it is malformed or over the size limits.
std::optional<Handoff> decode(std::string_view message);

// Runs on the listener thread for every hand-off received.
using Receiver = std::function<void(Handoff)>;

class InstanceGuard;

// Becomes the running instance for `identifier` (answers a guard), or hands `mine` to the running
// instance (answers nullptr once that instance has confirmed receipt). While another process holds
// the lock but does not answer yet (it is starting or ending), tries again for up to `patience`,
// and takes the lock over as soon as its holder is gone. Fails when `folder` is unusable or the
// holder of the lock neither answers nor ends within `patience`. Any thread; blocks while it waits.
Result<std::unique_ptr<InstanceGuard>> acquire_or_hand_off(
    const std::filesystem::path& folder, const std::string& identifier, const Handoff& mine, Receiver receiver,
    std::chrono::milliseconds patience = std::chrono::seconds(10));

// Held by the running instance: the instance lock (an exclusive flock on "<identifier>-sim.lock")
// and the hand-off socket ("<identifier>-sic.sock", reachable only by this user) with its listener
// thread. Dropping it stops the listener, removes the socket and releases the lock.
class InstanceGuard {
 public:
  ~InstanceGuard();
  InstanceGuard(const InstanceGuard&) = delete;
  InstanceGuard& operator=(const InstanceGuard&) = delete;
  struct Impl;

 private:
  friend Result<std::unique_ptr<InstanceGuard>> acquire_or_hand_off(const std::filesystem::path&, const std::string&,
                                                                    const Handoff&, Receiver,
                                                                    std::chrono::milliseconds);
  InstanceGuard() = default;
  std::unique_ptr<Impl> impl_;
};

// The callback of the running instance: the app, the later start's arguments and working folder.
// Runs on the event thread.
using SecondInstanceCallback = std::function<void(App&, std::vector<std::string>, std::string)>;

// The plugin "single-instance". Its set-up takes the instance lock in the user's runtime folder; a
// later start hands over its command line there and the process ends with code 0 (before any
// window exists). Identifier: the one given, or the configuration's when empty.
class SingleInstancePlugin : public Plugin {
 public:
  SingleInstancePlugin(std::string identifier, SecondInstanceCallback callback)
      : identifier_(std::move(identifier)), callback_(std::move(callback)) {}
  ~SingleInstancePlugin() override;
  std::string name() const override { return "single-instance"; }
  Status setup(App& app) override;
  bool handle(const std::string& command, CommandCall& call) override { return false; }

 private:
  std::string identifier_;
  SecondInstanceCallback callback_;
  std::unique_ptr<InstanceGuard> guard_;
};

std::unique_ptr<Plugin> make_plugin(std::string identifier, SecondInstanceCallback callback);

}  // namespace host::single_instance
