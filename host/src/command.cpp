// The command table: typed arguments, one failure format, and each body run where it was declared.
#include "host/command.hpp"

#include <exception>

#include "host/app.hpp"
#include "host/runtime.hpp"
#include "host/text.hpp"

namespace host {

// Builds the "got this" half of a type error; Args::object puts it before "expected a map". The
// number 5 gives "integer `5`", a list gives just "sequence" without its contents.
std::string describe_json_value(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
    case Json::value_t::number_float: return "floating point `" + v.dump() + "`";
    // With the replace handler, bytes that are not valid UTF-8 come out as replacement characters.
    // The default handler would throw here, in the middle of building an error text.
    case Json::value_t::string: return "string " + v.dump(-1, ' ', false, Json::error_handler_t::replace);
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    case Json::value_t::binary: return "byte array";
    case Json::value_t::discarded: break;
  }
  return "unknown value";
}

// The prefix holds the path of enclosing objects, so a bad `width` inside `options` is reported as
// `options.width`.
Error Args::invalid(std::string_view key, std::string_view reason) const {
  return make_error("invalid args `" + prefix_ + std::string(key) + "` for command `" + command_ +
                    "`: " + std::string(reason));
}

// The prefix grows by one "key." per level. `object` may be null; `is_member_` then still marks
// this as a nested view, so lookups don't fall back to the top-level payload.
Args::Args(const Args& parent, std::string_view key, const Json* object)
    : command_(parent.command_),
      payload_(parent.payload_),
      prefix_(parent.prefix_ + std::string(key) + "."),
      member_(object),
      is_member_(true) {}

// An absent or null object is no failure: the caller gets a view in which every key is absent.
// Only a present value of another type is refused.
Result<Args> Args::object(std::string_view key) const {
  auto found = find(key);
  if (!found) return found.failure();
  const Json* v = *found;
  if (v == nullptr || v->is_null()) return Args(*this, key, nullptr);
  if (!v->is_object()) return invalid(key, "invalid type: " + describe_json_value(*v) + ", expected a map");
  return Args(*this, key, v);
}

// Absence is a success holding a null pointer; only a bytes payload fails. A found pointer leads
// into the stored JSON, not to a copy, and lives no longer than that JSON.
Result<const Json*> Args::find(std::string_view key) const {
  if (is_member_) {
    if (member_ == nullptr) return static_cast<const Json*>(nullptr);
    auto it = member_->find(key);
    return it == member_->end() ? nullptr : &*it;
  }
  // Must come before the std::get below, which throws when the payload holds bytes.
  if (is_bytes(payload_)) {
    return invalid(key, "command " + command_ + " expected a value for key " + std::string(key) +
                            " but the IPC call used a bytes payload");
  }
  const Json& j = std::get<Json>(payload_);
  // A payload that is a list or a plain value has no keys, so each argument counts as absent.
  if (!j.is_object()) return static_cast<const Json*>(nullptr);
  auto it = j.find(key);
  return it == j.end() ? nullptr : &*it;
}

void settle(const Responder& responder, Result<Json> result) {
  if (result.ok()) {
    responder.resolve(std::move(result.value()));
  } else {
    responder.reject(result.error());
  }
}

CommandTable& CommandTable::add(std::string name, RunOn where, Body body) {
  // Wraps a body that returns its result into one that answers through the responder. If the body
  // throws, settle is not reached and run_guarded rejects instead.
  return add_deferred(std::move(name), where, [body = std::move(body)](CommandCall& call, const Args& args) {
    settle(call.responder, body(call, args));
  });
}

CommandTable& CommandTable::add_deferred(std::string name, RunOn where, DeferredBody body) {
  // Adding a name a second time replaces the earlier entry.
  entries_[std::move(name)] = Entry{where, std::move(body)};
  return *this;
}

namespace {

// Runs one body with its arguments; an exception fails the call instead of ending the process.
void run_guarded(const std::string& name, const CommandTable::DeferredBody& body, CommandCall& call) {
  try {
    Args args(name, call.payload);
    body(call, args);
  } catch (const std::exception& e) {
    // The text travels to the page as JSON: a file name of foreign bytes in it must not break it.
    call.responder.reject("command " + name + " failed: " + utf8_lossy(e.what()));
  } catch (...) {
    call.responder.reject("command " + name + " failed");
  }
}

}  // namespace

// False means only that the name is unknown. True means the body was run or queued, even if it
// fails; `call` may have been moved from by then.
bool CommandTable::dispatch(const std::string& name, CommandCall& call) const {
  auto it = entries_.find(name);
  if (it == entries_.end()) return false;
  const Entry& entry = it->second;
  if (entry.where == RunOn::EventThread) {
    run_guarded(name, entry.body, call);
    return true;
  }
  // The call moves into the task, on the pools of its app (which wait for it before the app ends).
  Runtime* runtime = runtime_of(call.app);
  // The job owns copies of the name and body, so it does not depend on the table entry. The
  // runtime is fetched beforehand because `call` is emptied here.
  auto job = [name, body = entry.body, call = std::move(call)]() mutable { run_guarded(name, body, call); };
  if (entry.where == RunOn::Task) run_task(runtime, std::move(job));
  else run_blocking(runtime, std::move(job));
  return true;
}

}  // namespace host
