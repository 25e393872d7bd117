// The command bridge's view of one call from the page: key, payload, caller, responder, grants.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "host/file_handle.hpp"
#include "host/json.hpp"

namespace host {

class App;
struct CommandGrant;  // host/acl.hpp

// What a call carries: one JSON value (normally an object of camelCase arguments) or raw bytes.
using Payload = std::variant<Json, std::vector<std::uint8_t>>;

inline bool is_bytes(const Payload& p) { return p.index() == 1; }

// Byte answers up to this size travel inside the script that settles the call; larger ones go as
// bytes of their own.
inline constexpr std::size_t kInlineByteAnswer = 64 * 1024;

// An answer made of a whole regular file's bytes, read where the page runs rather than in the shell:
// the open file, and its path as a read error shows it.
struct FileAnswer {
  std::shared_ptr<FileHandle> file;
  std::string shown_path;
};

// The answer of a call: a JSON value (or a file's bytes), or a failure text.
struct Outcome {
  bool ok = true;
  Json value;         // when ok
  std::string error;  // when not ok
  std::shared_ptr<const FileAnswer> file = nullptr;  // when ok: the answer is this file's bytes, not `value`
};

// One-shot answer of a pending page call. Copyable handle to shared state; the first resolve or
// reject wins and later ones are ignored. Callable from any thread.
class Responder {
 public:
  using Sink = std::function<void(Outcome)>;

  Responder() = default;
  explicit Responder(Sink sink) : state_(std::make_shared<State>(std::move(sink))) {}

  void resolve(Json value) const { deliver(Outcome{true, std::move(value), {}}); }
  void reject(std::string message) const { deliver(Outcome{false, nullptr, std::move(message)}); }
  void resolve_file(FileAnswer file) const {
    deliver(Outcome{true, nullptr, {}, std::make_shared<const FileAnswer>(std::move(file))});
  }
  void respond(Outcome outcome) const { deliver(std::move(outcome)); }
  bool answered() const { return state_ && state_->used.load(); }

 private:
  struct State {
    explicit State(Sink s) : sink(std::move(s)) {}
    std::atomic<bool> used{false};
    Sink sink;
  };
  void deliver(Outcome outcome) const {
    if (!state_) return;
    bool expected = false;
    if (state_->used.compare_exchange_strong(expected, true) && state_->sink) state_->sink(std::move(outcome));
  }
  std::shared_ptr<State> state_;
};

// One admitted call, handed by value to the command handler or to a plugin.
struct CommandCall {
  std::string name;     // the command key exactly as the page sent it (for plugins: the command part)
  Payload payload;
  App* app = nullptr;   // the application handle; its end waits for the tasks of its calls
  std::string window;   // label of the calling window ("main")
  std::string webview;  // label of the calling web view ("main")
  Responder responder;
  std::shared_ptr<const std::vector<CommandGrant>> grants;  // the grants that admitted the call

  // The payload object's value under `key`, or nullptr (absent, not an object, or bytes).
  const Json* arg(const std::string& key) const {
    if (is_bytes(payload)) return nullptr;
    const Json& j = std::get<Json>(payload);
    if (!j.is_object()) return nullptr;
    auto it = j.find(key);
    return it == j.end() ? nullptr : &*it;
  }
};

}  // namespace host
