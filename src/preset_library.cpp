// The preset library bridge: one preset request, one fresh preset-service process, one reply.
#include "preset_library.hpp"

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

#include "host/config.hpp"
#include "host/paths.hpp"
#include "host/process.hpp"
#include "host/runtime.hpp"

namespace vorn {

using host::Json;
using host::make_error;
using host::Result;
namespace process = host::process;

namespace {

constexpr const char* kInvalid = "Invalid preset request.";
constexpr const char* kUnsupported = "Unsupported preset action.";
constexpr const char* kPresetRequestTooLarge = "Preset request is too large.";
constexpr const char* kNotInstalled = "Preset service is not installed.";
constexpr const char* kCouldNotStart = "Preset service could not start.";
constexpr const char* kInputFailed = "Preset service input failed.";
constexpr const char* kResponseTooLarge = "Preset response is too large.";
constexpr const char* kTimedOut = "Preset service timed out. Check the preset library before retrying a save.";
constexpr const char* kNoValidResponse = "Preset service exited without a valid response.";
constexpr const char* kFailed = "Preset service failed.";

// One exchange at a time: a second call waits until the first has ended its service process, within
// its own time limit.
std::timed_mutex& exchange_lock() {
  static std::timed_mutex m;
  return m;
}

// The service's output events, handed from the reader thread to the waiting call.
struct EventQueue {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<process::OutputEvent> events;
};

// Follows brackets and strings of the output so far, so the whole buffer is parsed again only when it
// could be one complete document (a document always ends with its brackets balanced).
class DocumentEnd {
 public:
  void feed(std::string_view text) {
    for (char c : text) {
      if (in_string_) {
        if (escaped_) escaped_ = false;
        else if (c == '\\') escaped_ = true;
        else if (c == '"') in_string_ = false;
      } else if (c == '"') {
        in_string_ = true;
      } else if (c == '{' || c == '[') {
        ++depth_;
      } else if (c == '}' || c == ']') {
        --depth_;
      }
    }
  }
  bool may_be_complete() const { return depth_ <= 0 && !in_string_; }

 private:
  long depth_ = 0;
  bool in_string_ = false;
  bool escaped_ = false;
};

Result<Json> map_reply(const Json& reply) {
  if (reply.is_object()) {
    auto ok = reply.find("ok");
    if (ok != reply.end() && ok->is_boolean() && ok->get<bool>()) {
      auto data = reply.find("data");
      return data == reply.end() ? Json() : *data;
    }
    auto error = reply.find("error");
    if (error != reply.end() && error->is_string()) return make_error(error->get<std::string>());
  }
  return make_error(kFailed);
}

// Writes the request line and waits for the reply; the caller ends the child afterwards.
Result<Json> exchange(process::Child& child, const std::string& line, EventQueue& queue,
                      process::Clock::time_point deadline) {
  // The write is bounded too: a service that never reads cannot hold the call past the limit.
  if (auto w = child.write_stdin(line, deadline); !w) {
    return make_error(w.error() == "write timed out" ? kTimedOut : kInputFailed);
  }
  std::string buffer;
  DocumentEnd end;
  for (;;) {
    process::OutputEvent ev;
    {
      std::unique_lock lock(queue.mu);
      if (!queue.cv.wait_until(lock, deadline, [&] { return !queue.events.empty(); })) return make_error(kTimedOut);
      ev = std::move(queue.events.front());
      queue.events.pop_front();
    }
    switch (ev.kind) {
      case process::OutputKind::Stdout: {
        buffer += ev.data;
        if (buffer.size() > kPresetResponseLimit) return make_error(kResponseTooLarge);
        end.feed(ev.data);
        if (!end.may_be_complete()) break;
        Json reply = Json::parse(buffer, nullptr, false);
        if (!reply.is_discarded()) return map_reply(reply);
        break;
      }
      case process::OutputKind::Stderr:
        break;  // never kept, never fails the call
      case process::OutputKind::Error:
      case process::OutputKind::Terminated:
        return make_error(kNoValidResponse);
    }
  }
}

std::string executable_dir() {
  auto dir = host::paths::executable_dir();
  return dir ? dir->string() : std::string();
}

}  // namespace

Result<Json> run_preset_library(const Json& request, const PresetServiceSettings& settings) {
  if (!request.is_object()) return make_error(kInvalid);
  auto action = request.find("action");
  if (action == request.end() || !action->is_string()) return make_error(kInvalid);
  const std::string& name = action->get_ref<const std::string&>();
  if (name != "validate" && name != "schema" && name != "export" && name != "list" && name != "save")
    return make_error(kUnsupported);

  std::string line;
  try {
    line = request.dump();  // compact; object members come out in ascending byte order of their names
  } catch (const std::exception&) {
    return make_error(kInvalid);
  }
  if (line.size() > kPresetRequestLimit) return make_error(kPresetRequestTooLarge);
  line.push_back('\n');

  if (settings.sidecars.empty()) return make_error(kNotInstalled);
  const std::string& entry = settings.sidecars.front();
  std::string program = entry.substr(entry.find_last_of('/') == std::string::npos ? 0 : entry.find_last_of('/') + 1);
  if (program.empty() || program == "." || program == "..") return make_error(kNotInstalled);
  try {
    (void)Json(program).dump();  // throws on a name that is not valid UTF-8
  } catch (const std::exception&) {
    return make_error(kNotInstalled);
  }
  std::string dir = settings.program_dir.empty() ? executable_dir() : settings.program_dir;
  if (dir.empty()) return make_error(kNotInstalled);

  // One limit for the whole call: time spent waiting behind another call counts.
  const auto deadline = process::Clock::now() + settings.timeout;
  std::unique_lock serial(exchange_lock(), std::defer_lock);
  if (!serial.try_lock_until(deadline)) return make_error(kTimedOut);
  process::SpawnOptions options;
  options.program = (dir == "/" ? std::string() : dir) + "/" + program;
  options.args = {"--presets"};
  auto child = process::Child::spawn(options);
  if (!child) return make_error(kCouldNotStart);

  auto queue = std::make_shared<EventQueue>();
  (*child)->read_output([queue](process::OutputEvent ev) {
    {
      std::lock_guard lock(queue->mu);
      queue->events.push_back(std::move(ev));
    }
    queue->cv.notify_one();
  });
  Result<Json> result = exchange(**child, line, *queue, deadline);
  // Whatever happened, the service ends here, even when it answered and would go on running.
  (*child)->kill();
  (void)(*child)->wait_until(process::Clock::now() + std::chrono::seconds(5));
  return result;
}

Result<Json> preset_library(host::App& app, Json request) {
  PresetServiceSettings settings;
  if (app.context().config) settings.sidecars = app.config().bundle.external_bin;
  return run_preset_library(request, settings);
}

void register_preset_library_commands(host::CommandTable& table) {
  table.add("preset_library", host::RunOn::Blocking, [](host::CommandCall& call, const host::Args& args) -> host::Result<Json> {
    auto request = args.get<Json>("request");
    if (!request) return request.failure();
    if (call.app == nullptr) return host::make_error("command preset_library was delivered without an application handle");
    return preset_library(*call.app, std::move(*request));
  });
}

}  // namespace vorn
