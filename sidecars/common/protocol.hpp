// The sidecar side of the JSON-lines protocol: line framing on a file descriptor, the envelopes with
// their key order, a command table, event emission, cooperative cancellation and the start-up line.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/json_lines.hpp"

namespace sidecar {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

inline constexpr int kProtocolVersion = 1;

// --- framing -----------------------------------------------------------------------------------------

// Reads the JSON-lines stream of a file descriptor in large blocks, framed by the shared codec. A line
// longer than the limit is consumed up to its line end and reported once as TooLong, so one oversized
// line never stalls the stream.
class LineReader {
 public:
  enum class Status { Line, TooLong, End };
  struct Result {
    Status status;
    std::string text;  // Line: the line without its line end and without surrounding white space;
                       // TooLong: the start of the line, as host::json_lines::Line keeps it
  };
  LineReader(int fd, std::size_t max_line) : fd_(fd), lines_(max_line) {}
  Result next();

 private:
  int fd_;
  host::json_lines::Reader lines_;
};

// Writes whole lines to a file descriptor; one line at a time, from any thread. A reader that has
// gone away makes later writes no-ops.
class LineWriter {
 public:
  explicit LineWriter(int fd);
  void write(const OrderedJson& value);
  void write_line(const std::string& line);  // with its line end

 private:
  int fd_;
  std::mutex mu_;
  bool broken_ = false;
};

// Compact JSON, fractions in the fewest digits that read back as the same number; text that is not
// valid UTF-8 (file names often are not) is written with U+FFFD.
std::string dump(const OrderedJson& value);
std::string dump(const Json& value);

// --- envelopes ---------------------------------------------------------------------------------------

OrderedJson ready_envelope();
// Lists at least this long in an answer (one can list every file of a library) are gone through over
// the worker pool, kAnswerShare items a task, where their paths are made tokens and their text
// written: on one thread that took longer than some of the detectors that made them.
inline constexpr std::size_t kLongAnswerList = 8192, kAnswerShare = 2048;

// An answer's parts encoded where they are made (a scan lists every file of a library, and building
// one object of it all, then going through it for tokens and text, took longer than some of the
// detectors): `encode_item` gives the text dump() gives `value` with its paths that are not UTF-8 as
// tokens (tokens_out); `encode_object` writes `small` as dump() would, with the `lists` of such texts
// in their places by name, into one text with room to spare for the envelope around it.
std::string encode_item(Json value);
// The text the server writes for a command that answers `payload` (its paths that are not UTF-8 as
// tokens), written from the value as it stands: for an answer the engine also keeps, not copied.
std::string encode_payload(const Json& payload);
std::string encode_object(const Json& small, const std::map<std::string, std::vector<std::string>>& lists);
// Parts of such a text written without a value made first: a string (a path that is not UTF-8 as its
// token) and a number, as encode_item gives them.
void encode_string(std::string& out, const std::string& text);
void encode_number(std::string& out, double value);

// The line of a command's answer (with its line feed); the payload is written as it is, not copied
// into the envelope (an answer can list every file of a scan).
std::string response_ok_line(const std::string& request_id, const std::string& command, const Json& payload);
// The same around a payload encoded already (one line, without its line feed).
std::string response_ok_encoded_line(const std::string& request_id, const std::string& command, std::string payload);
OrderedJson response_error(const std::string& request_id, const std::string& command, const std::string& error);
OrderedJson event_envelope(const std::string& event, const Json& payload);
OrderedJson fatal_error_envelope(const std::string& message, const std::string& detail = {});

// --- cancellation ------------------------------------------------------------------------------------

// A cooperative stop flag. Work polls `cancelled()` or waits on it; `cancel` wakes every waiter and
// runs the hooks (for example ending a child process) registered while the work runs.
class CancelToken {
 public:
  void cancel(const std::string& reason = {});
  bool cancelled() const { return flag_.load(std::memory_order_acquire); }
  std::string reason() const;
  // Sleeps up to `ms`; true when cancelled meanwhile.
  bool wait_for(int ms) const;
  // Runs `hook` on cancel (at once when already cancelled). Returns an id for `remove_hook`.
  std::size_t add_hook(std::function<void()> hook);
  void remove_hook(std::size_t id);

 private:
  std::atomic<bool> flag_{false};
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::string reason_;
  std::size_t next_hook_ = 0;
  std::map<std::size_t, std::function<void()>> hooks_;
};

// Thrown by command handlers: answered as `ok: false` with the message.
struct CommandError {
  std::string message;
};

// --- the command server ------------------------------------------------------------------------------

class Server;

// What a command handler may use while it runs.
class CommandContext {
 public:
  CommandContext(Server& server, std::shared_ptr<CancelToken> token) : server_(server), token_(std::move(token)) {}
  void emit(const std::string& event, const Json& payload);
  const CancelToken& cancel_token() const { return *token_; }
  std::shared_ptr<CancelToken> shared_token() const { return token_; }
  bool cancelled() const { return token_->cancelled(); }
  // Answers with `payload`, a JSON object already encoded as the server would write the value the
  // handler returns (one line; names that are not UTF-8 as tokens where the engine makes them so),
  // instead of that value: for a large answer that is sent again unchanged.
  void answer_encoded(std::string payload) { encoded_ = std::move(payload); }
  // Runs `work` once the answer is written (or once the command ends without one), in turn: work that
  // would only hold up a long answer on its way out by taking the cores it is written with (the
  // writes of what a command learnt, the freeing of its long lists). It reports its own failures.
  void after_answer(std::function<void()> work) { after_answer_.push_back(std::move(work)); }

 private:
  friend class Server;
  Server& server_;
  std::shared_ptr<CancelToken> token_;
  std::optional<std::string> encoded_;
  std::vector<std::function<void()>> after_answer_;
};

using Handler = std::function<Json(const Json& payload, CommandContext& ctx)>;

// The analytics policy the front end last sent. Credentials stay in memory only.
struct AnalyticsPolicy {
  bool received = false;
  bool excluded = false;
  bool enabled = false;
  std::map<std::string, std::string> credentials;
};

inline constexpr std::size_t kMaxCommandLine = 16u << 20;

struct ServerOptions {
  // Longest command line accepted. The largest command the page sends is a batch's file list (tens
  // of thousands of paths); decoding a line costs several times its length in memory.
  std::size_t max_line = kMaxCommandLine;
  std::size_t max_in_flight = 64;     // commands running at once; more are refused
  std::string name = "sidecar";       // program name, for standard-error notes
  // While commands run, the event "working" (their request ids) is written this often, so a client
  // that ends a command after a long silence never ends one that is still at work.
  std::chrono::milliseconds working_interval{20000};
  // Paths that are not UTF-8 cross as tokens (path_tokens.hpp): every payload's tokens become the
  // paths' bytes again, and such paths in answers and events become tokens.
  bool path_tokens = false;
  // Called once the input has closed, before the running commands are cancelled and awaited (an
  // engine program arms its exit watchdog here).
  std::function<void()> on_input_end;
};

// Reads command lines, runs each command on a thread of its own, writes responses and events, and
// ends cleanly when its input closes: running commands are cancelled and awaited.
class Server {
 public:
  Server(int in_fd, int out_fd, ServerOptions options = {});
  ~Server();

  // Registers a command. With a cancel group (for example "scan") every running instance of it is
  // stopped by `cancel_group` of that name, from the moment its line has been read.
  void add(const std::string& command, Handler handler, const std::string& cancel_group = {});
  bool has(const std::string& command) const { return handlers_.count(command) != 0; }
  // The command table as registered: each command's name and its cancel group (empty: none), by name.
  std::vector<std::pair<std::string, std::string>> commands() const;
  // Every registered command but those in `keep` answers `sentence` as its failure from now on.
  void refuse_all_except(const std::string& sentence, const std::set<std::string>& keep);
  // Runs a command in-process (the automation API reuses the table). Throws CommandError.
  Json call(const std::string& command, const Json& payload);
  // The same, stopped through `token` (a cancel makes the command end as it does on "cancel").
  Json call(const std::string& command, const Json& payload, std::shared_ptr<CancelToken> token);
  // Cancels every running command of the group; answers how many were running.
  std::size_t cancel_group(const std::string& group, const std::string& reason);

  // Runs `work` in the background like a command that has no answer: it counts among the running
  // commands, stops with `cancel_group` of its group and when the input ends, and is awaited before
  // `run` returns or the server goes. False when too many commands are running.
  bool spawn(const std::string& group, std::function<void(CommandContext&)> work);

  void emit(const std::string& event, const Json& payload);
  void fatal(const std::string& message, const std::string& detail = {});
  AnalyticsPolicy analytics_policy() const;

  // Announces ready (then runs `after_ready`, which may report a fatal error), serves until the
  // input ends, and returns the exit code (0).
  int run(const std::function<void()>& after_ready = {});

 private:
  friend class CommandContext;
  struct Running;
  void handle_line(std::string line);
  void refuse_line(const std::string& text, const std::string& error);
  void dispatch(const std::string& request_id, const std::string& command, Json payload);  // the line's one copy
  Json run_handler(const Handler& handler, const std::string& command, const Json& payload, CommandContext& ctx);
  void apply_policy(const Json& msg);
  void reap_finished();
  // Runs `body` on a thread of its own; the line it returns (unless empty) is written once the work is
  // off the running list, so a cancel that arrives after the answer finds nothing to cancel.
  bool start_running(const std::string& group, const std::string& request_id, std::function<std::string(CommandContext&)> body);
  void stop_running(const std::string& reason);  // cancels every running command and waits for the end

  LineReader reader_;
  LineWriter writer_;
  ServerOptions options_;
  struct Entry {
    Handler handler;
    std::string group;
  };
  std::map<std::string, Entry> handlers_;

  mutable std::mutex mu_;
  std::condition_variable idle_;
  std::map<std::uint64_t, std::shared_ptr<Running>> running_;
  std::condition_variable beat_;  // wakes the "working" writer when the input has ended
  bool input_ended_ = false;
  std::vector<std::thread> finished_;
  std::uint64_t next_id_ = 0;
  AnalyticsPolicy policy_;
};

// A command's payload read by type. Every refusal has one form, `Invalid payload: "<key>" must be
// <what>.`, thrown as CommandError; members of a nested object are named "<key>.<member>". A missing
// payload (JSON null) reads as an empty object; any other value that is not an object is refused.
class Payload {
 public:
  explicit Payload(const Json& payload);

  // Whether `key` has a value: an absent key and null read alike.
  bool has(const char* key) const;
  // Whether `key` is there at all, null included.
  bool given(const char* key) const;
  // A required non-empty text.
  std::string text(const char* key) const;
  std::optional<std::string> optional_text(const char* key) const;
  bool flag(const char* key, bool fallback) const;
  std::int64_t integer(const char* key, std::int64_t fallback, std::int64_t min, std::int64_t max) const;
  std::optional<std::int64_t> optional_integer(const char* key, std::int64_t min, std::int64_t max) const;
  double number(const char* key, double fallback, double min, double max) const;
  std::vector<std::string> texts(const char* key, bool required) const;
  // One of the given texts.
  std::string choice(const char* key, const std::vector<std::string>& allowed, const std::string& fallback) const;
  // The object under `key` (an absent key or null: an empty object), read the same way.
  Payload object(const char* key) const;
  // `element`, one item of the list under `key` (as raw(key) gave it), read as Payload(element) reads it:
  // its refusals name its own members alone, the caller says which item.
  Payload item(const char* key, const Json& element) const;
  // The raw value (null when absent).
  const Json& raw(const char* key) const;
  // The refusal of `key`: `Invalid payload: "<key>" must be <what>.`
  [[noreturn]] void refuse(const std::string& key, const std::string& what) const;

 private:
  Payload(const Json* object, std::string prefix, const Json* audited, std::string audit_path)
      : object_(object), prefix_(std::move(prefix)), audited_(audited), audit_path_(std::move(audit_path)) {}
  void note(const char* key) const;         // PayloadAudit
  const Json* find(const char* key) const;  // nullptr when absent or null

  const Json* object_;  // nullptr: empty
  std::string prefix_;
  const Json* audited_ = nullptr;  // the running command's own payload (PayloadAudit), when made of it or of its members
  std::string audit_path_;         // how its members are noted: "" for the payload, "plan." or "moves[]." below it
};

// The members of its payload a command reads, for the engine tests' check of every command against the
// payload it is declared with (config/engine-commands.json). While a command's handler runs on a thread,
// each member that a Payload made of the handler's own payload object reads (the shorthands below
// included) is noted, and so is each member read by a Payload made of one of those (`object`, `item`):
// "plan.inputPath", "moves[].sourcePath". Reads of the JSON itself (`raw` and what is read from it) are
// not. With VORN_PAYLOAD_AUDIT naming a folder, each command and member is written once, as
// "<command>\t<member>", to a file of the process there (an empty member: the command answered once);
// without it nothing is noted. The members of each answer are noted too, for the check of the answer
// the command is declared with: each set of them once, as "<command>\tanswer\t<members, sorted, between
// spaces>" (an answer that is no JSON object: "=<its kind>", such as "=array").
class PayloadAudit {
 public:
  PayloadAudit(const std::string& program, const std::string& command, const Json& payload);
  ~PayloadAudit();
  PayloadAudit(const PayloadAudit&) = delete;
  PayloadAudit& operator=(const PayloadAudit&) = delete;
  // The handler returned `answer`, or answered with the JSON text `encoded` (CommandContext::answer_encoded).
  void answered(const Json& answer, const std::optional<std::string>& encoded) const;

 private:
  const std::string* program_;
  const std::string* command_;
  const Json* payload_;
};

// Shorthands for one member of a payload, read as Payload does.
const Json& require_object(const Json& payload);
std::string require_string(const Json& payload, const char* key);
std::optional<std::string> optional_string(const Json& payload, const char* key);
bool optional_bool(const Json& payload, const char* key, bool fallback);
std::int64_t optional_int(const Json& payload, const char* key, std::int64_t fallback, std::int64_t min,
                          std::int64_t max);
std::vector<std::string> string_list(const Json& payload, const char* key, bool required);

}  // namespace sidecar
