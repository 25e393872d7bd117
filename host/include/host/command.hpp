// Declaring commands: a table of command names, each with its body and the thread it runs on, a
// typed argument decoder with the one failure format, and the one way to settle a call from a result.
//
// A feature declares its commands in its own file:
//
//   void register_preset_commands(host::CommandTable& t) {
//     t.add("preset_library", host::RunOn::Blocking, [](host::CommandCall& call, const host::Args& args)
//         -> host::Result<host::Json> {
//       auto request = args.get<host::Json>("request");
//       if (!request) return request.failure();
//       return preset_library(*call.app, std::move(*request));
//     });
//   }
//
// and the app adds that function's call to its one list of registrations.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "host/app.hpp"
#include "host/invoke.hpp"
#include "host/json.hpp"
#include "host/result.hpp"

namespace host {

namespace detail {
template <class T>
inline constexpr bool is_optional = false;
template <class T>
inline constexpr bool is_optional<std::optional<T>> = true;
}  // namespace detail

// Where a command's body runs: on the event thread (short work, answered before the bridge goes on),
// as a task of the runtime's pool, or on the blocking pool (work that waits on files, processes or
// the network).
enum class RunOn { EventThread, Task, Blocking };

// A call's arguments (an object of camelCase keys), read by type. Every refusal has one form:
// "invalid args `<key>` for command `<command>`: <reason>". A plain view of the call's payload.
class Args {
 public:
  Args(std::string_view command, const Payload& payload) : command_(command), payload_(payload) {}

  // The value under `key` as T: std::string, bool, std::int64_t, std::uint64_t, double or Json (any
  // value). std::optional<T> takes an absent key and a JSON null as none.
  template <class T>
  Result<T> get(std::string_view key) const;

  // The object under `key` (an options object) read the same way; its refusals name the member as
  // "<key>.<member>". An absent key or a JSON null reads as an empty object.
  Result<Args> object(std::string_view key) const;

  // The refusal of `key` for `reason`, in the one format.
  Error invalid(std::string_view key, std::string_view reason) const;

  std::string_view command() const { return command_; }
  const Payload& payload() const { return payload_; }

 private:
  Args(const Args& parent, std::string_view key, const Json* object);

  // The value of `key`: nullptr when absent (or the payload is not an object). Fails on a bytes payload.
  Result<const Json*> find(std::string_view key) const;
  template <class T>
  Result<T> convert(std::string_view key, const Json& v) const;

  std::string command_;
  const Payload& payload_;
  std::string prefix_;              // "<key>." for an object read from a member
  const Json* member_ = nullptr;    // that member's object (nullptr: empty)
  bool is_member_ = false;
};

// Answers the call from a result: resolves with the value or rejects with the failure text.
void settle(const Responder& responder, Result<Json> result);

// The application state of type T registered with the builder, or the failure
// "command <name> needs an application state that is not registered".
template <class T>
Result<T*> state_of(const CommandCall& call) {
  if (call.app == nullptr || !call.app->has_state<T>())
    return make_error("command " + call.name + " needs an application state that is not registered");
  return &call.app->state<T>();
}

// The commands of the app (or of a plugin) by name.
class CommandTable {
 public:
  // A body whose result answers the call.
  using Body = std::function<Result<Json>(CommandCall& call, const Args& args)>;
  // A body that answers call.responder itself, now or later, from any thread (exactly once).
  using DeferredBody = std::function<void(CommandCall& call, const Args& args)>;

  CommandTable& add(std::string name, RunOn where, Body body);
  CommandTable& add_deferred(std::string name, RunOn where, DeferredBody body);

  bool contains(std::string_view name) const { return entries_.find(name) != entries_.end(); }

  // Runs the command named `name` (call.name for the app's own commands, the part after "|" for a
  // plugin's) where it was declared to run. Returns false, without answering, for a name the table
  // does not hold. A body that throws fails its call with "command <name> failed: <what>".
  // Called by the bridge on the event thread.
  bool dispatch(const std::string& name, CommandCall& call) const;
  bool dispatch(CommandCall& call) const { return dispatch(call.name, call); }

 private:
  struct Entry {
    RunOn where;
    DeferredBody body;  // result bodies are wrapped to settle the call
  };
  std::map<std::string, Entry, std::less<>> entries_;
};

// ---------------------------------------------------------------------------------------------------

// How a value appears in a kind-mismatch reason ("string \"x\"", "integer `5`", "map", ...).
std::string describe_json_value(const Json& v);

template <class T>
Result<T> Args::get(std::string_view key) const {
  auto found = find(key);
  if (!found) return found.failure();
  const Json* v = *found;
  if constexpr (detail::is_optional<T>) {
    if (v == nullptr || v->is_null()) return T{};
    auto inner = convert<typename T::value_type>(key, *v);
    if (!inner) return inner.failure();
    return T{std::move(*inner)};
  } else {
    if (v == nullptr) return invalid(key, "command " + command_ + " missing required key " + prefix_ + std::string(key));
    return convert<T>(key, *v);
  }
}

template <class T>
Result<T> Args::convert(std::string_view key, const Json& v) const {
  auto mismatch = [&](std::string_view expected) {
    return invalid(key, "invalid type: " + describe_json_value(v) + ", expected " + std::string(expected));
  };
  if constexpr (std::is_same_v<T, Json>) {
    return v;
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) return mismatch("a string");
    return v.get<std::string>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_boolean()) return mismatch("a boolean");
    return v.get<bool>();
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer()) {
      if (v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
      return invalid(key, "invalid value: integer `" + v.dump() + "`, expected u64");
    }
    return mismatch("u64");
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
    if (v.is_number_unsigned() && v.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
      return static_cast<std::int64_t>(v.get<std::uint64_t>());
    if (v.is_number_unsigned()) return invalid(key, "invalid value: integer `" + v.dump() + "`, expected i64");
    return mismatch("i64");
  } else if constexpr (std::is_same_v<T, double>) {
    if (!v.is_number()) return mismatch("f64");
    return v.get<double>();
  } else {
    static_assert(sizeof(T) == 0, "Args::get: no decoding for this type");
  }
}

}  // namespace host
