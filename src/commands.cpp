// The dispatcher of the shell's 21 commands: picks the command by its exact name, decodes its
// arguments in order (the first refused one fails the call) and runs it on the event thread or as
// a task of the asynchronous runtime. Each feature registers its operation in command_operations().
#include "commands.hpp"

#include <exception>
#include <string_view>
#include <utility>

#include "host/runtime.hpp"
#include "preset_library.hpp"

using host::App;
using host::Json;
using host::Responder;

namespace {

enum class Command {
  none,
  preset_library,
  quillan_credential_get,
  quillan_credential_set,
  quillan_credential_delete,
  explorer_convert_drain_requests,
  explorer_convert_ack_request,
  explorer_convert_registration_status,
  explorer_convert_set_registration,
  watchdog_bridge_start,
  watchdog_bridge_stop,
  watchdog_bridge_reply,
  ai_connection_info,
  ai_connection_review,
  ai_connection_approve,
  ai_connection_disconnect,
  ai_connection_poll,
  ai_connection_reply,
  ai_connection_api,
  ai_connection_confirmation_open,
  ai_connection_confirmation_consume,
  ai_connection_confirmation_cancel,
};

// Selects by the name's length, then compares whole names; allocates nothing.
Command select(std::string_view n) {
  using C = Command;
  switch (n.size()) {
    case 14: return n == "preset_library" ? C::preset_library : C::none;
    case 17: return n == "ai_connection_api" ? C::ai_connection_api : C::none;
    case 18:
      if (n == "ai_connection_info") return C::ai_connection_info;
      if (n == "ai_connection_poll") return C::ai_connection_poll;
      return C::none;
    case 19: return n == "ai_connection_reply" ? C::ai_connection_reply : C::none;
    case 20:
      if (n == "watchdog_bridge_stop") return C::watchdog_bridge_stop;
      if (n == "ai_connection_review") return C::ai_connection_review;
      return C::none;
    case 21:
      if (n == "watchdog_bridge_start") return C::watchdog_bridge_start;
      if (n == "watchdog_bridge_reply") return C::watchdog_bridge_reply;
      if (n == "ai_connection_approve") return C::ai_connection_approve;
      return C::none;
    case 22:
      if (n == "quillan_credential_get") return C::quillan_credential_get;
      if (n == "quillan_credential_set") return C::quillan_credential_set;
      return C::none;
    case 24: return n == "ai_connection_disconnect" ? C::ai_connection_disconnect : C::none;
    case 25: return n == "quillan_credential_delete" ? C::quillan_credential_delete : C::none;
    case 28: return n == "explorer_convert_ack_request" ? C::explorer_convert_ack_request : C::none;
    case 31:
      if (n == "explorer_convert_drain_requests") return C::explorer_convert_drain_requests;
      if (n == "ai_connection_confirmation_open") return C::ai_connection_confirmation_open;
      return C::none;
    case 33:
      if (n == "explorer_convert_set_registration") return C::explorer_convert_set_registration;
      if (n == "ai_connection_confirmation_cancel") return C::ai_connection_confirmation_cancel;
      return C::none;
    case 34: return n == "ai_connection_confirmation_consume" ? C::ai_connection_confirmation_consume : C::none;
    case 36: return n == "explorer_convert_registration_status" ? C::explorer_convert_registration_status : C::none;
    default: return C::none;
  }
}

bool built(Command c, const CommandOperations& o) {
  switch (c) {
    case Command::none: return false;
    case Command::preset_library: return o.preset_library != nullptr;
    case Command::quillan_credential_get: return o.quillan_credential_get != nullptr;
    case Command::quillan_credential_set: return o.quillan_credential_set != nullptr;
    case Command::quillan_credential_delete: return o.quillan_credential_delete != nullptr;
    case Command::explorer_convert_drain_requests: return o.explorer_convert_drain_requests != nullptr;
    case Command::explorer_convert_ack_request: return o.explorer_convert_ack_request != nullptr;
    case Command::explorer_convert_registration_status: return o.explorer_convert_registration_status != nullptr;
    case Command::explorer_convert_set_registration: return o.explorer_convert_set_registration != nullptr;
    case Command::watchdog_bridge_start: return o.watchdog_bridge_start != nullptr;
    case Command::watchdog_bridge_stop: return o.watchdog_bridge_stop != nullptr;
    case Command::watchdog_bridge_reply: return o.watchdog_bridge_reply != nullptr;
    case Command::ai_connection_info: return o.ai_connection_info != nullptr;
    case Command::ai_connection_review: return o.ai_connection_review != nullptr;
    case Command::ai_connection_approve: return o.ai_connection_approve != nullptr;
    case Command::ai_connection_disconnect: return o.ai_connection_disconnect != nullptr;
    case Command::ai_connection_poll: return o.ai_connection_poll != nullptr;
    case Command::ai_connection_reply: return o.ai_connection_reply != nullptr;
    case Command::ai_connection_api: return o.ai_connection_api != nullptr;
    case Command::ai_connection_confirmation_open: return o.ai_connection_confirmation_open != nullptr;
    case Command::ai_connection_confirmation_consume: return o.ai_connection_confirmation_consume != nullptr;
    case Command::ai_connection_confirmation_cancel: return o.ai_connection_confirmation_cancel != nullptr;
  }
  return false;
}

// How a value appears in a kind-mismatch reason.
std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
    case Json::value_t::number_float: return "floating point `" + v.dump() + "`";
    case Json::value_t::string: return "string " + v.dump(-1, ' ', false, Json::error_handler_t::replace);
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    case Json::value_t::binary: return "byte array";
    case Json::value_t::discarded: break;
  }
  return "unknown value";
}

std::string mismatch(const Json& v, std::string_view expected) {
  return "invalid type: " + describe(v) + ", expected " + std::string(expected);
}

// Decodes one call's arguments in order. The first refusal is kept; a refused call runs nothing.
class Decoder {
 public:
  Decoder(std::string_view name, const host::Payload& payload, App* app) : name_(name), payload_(payload), app_(app) {}

  const std::string& failure() const { return failure_; }

  App* app() {
    if (app_ == nullptr) failure_ = "command " + std::string(name_) + " was delivered without an application handle";
    return app_;
  }

  template <class T>
  T* state() {
    if (app() == nullptr) return nullptr;
    if (!app_->has_state<T>()) {
      failure_ = "command " + std::string(name_) + " needs an application state that is not registered";
      return nullptr;
    }
    return &app_->state<T>();
  }

  bool text(const char* key, std::string& out) {
    const Json* v = required(key);
    if (v == nullptr) return false;
    if (!v->is_string()) return refuse(key, mismatch(*v, "a string"));
    out = v->get<std::string>();
    return true;
  }

  bool boolean(const char* key, bool& out) {
    const Json* v = required(key);
    if (v == nullptr) return false;
    if (!v->is_boolean()) return refuse(key, mismatch(*v, "a boolean"));
    out = v->get<bool>();
    return true;
  }

  bool value(const char* key, Json& out) {
    const Json* v = required(key);
    if (v == nullptr) return false;
    out = *v;
    return true;
  }

  bool optional_text(const char* key, std::optional<std::string>& out) {
    const Json* v = nullptr;
    if (!optional(key, v)) return false;
    if (v == nullptr) return true;
    if (!v->is_string()) return refuse(key, mismatch(*v, "a string"));
    out = v->get<std::string>();
    return true;
  }

  bool optional_u64(const char* key, std::optional<std::uint64_t>& out) {
    const Json* v = nullptr;
    if (!optional(key, v)) return false;
    if (v == nullptr) return true;
    if (v->is_number_unsigned()) {
      out = v->get<std::uint64_t>();
      return true;
    }
    if (v->is_number_integer()) {
      std::int64_t i = v->get<std::int64_t>();
      if (i < 0) return refuse(key, "invalid value: integer `" + std::to_string(i) + "`, expected u64");
      out = static_cast<std::uint64_t>(i);
      return true;
    }
    return refuse(key, mismatch(*v, "u64"));
  }

  bool credential(const char* key, QuillanCredentialArg& out) {
    const Json* v = required(key);
    if (v == nullptr) return false;
    auto string_field = [&](const Json& f, std::string& dst) -> bool {
      if (!f.is_string()) return refuse(key, mismatch(f, "a string"));
      dst = f.get<std::string>();
      return true;
    };
    auto device_field = [&](const Json& f) -> bool {
      if (f.is_null()) return true;
      if (!f.is_string()) return refuse(key, mismatch(f, "a string"));
      out.deviceId = f.get<std::string>();
      return true;
    };
    if (v->is_object()) {
      for (const char* field : {"serverUrl", "token"}) {
        auto it = v->find(field);
        if (it == v->end()) return refuse(key, "missing field `" + std::string(field) + "`");
        if (!string_field(*it, field[0] == 's' ? out.serverUrl : out.token)) return false;
      }
      auto it = v->find("deviceId");
      return it == v->end() || device_field(*it);
    }
    if (v->is_array()) {
      if (v->size() != 3) {
        return refuse(key, "invalid length " + std::to_string(v->size()) + ", expected a credential of 3 elements");
      }
      return string_field((*v)[0], out.serverUrl) && string_field((*v)[1], out.token) && device_field((*v)[2]);
    }
    return refuse(key, mismatch(*v, "struct QuillanCredential"));
  }

 private:
  bool refuse(const char* key, const std::string& reason) {
    failure_ = "invalid args `" + std::string(key) + "` for command `" + std::string(name_) + "`: " + reason;
    return false;
  }

  bool bytes_refused(const char* key) {
    if (!host::is_bytes(payload_)) return false;
    refuse(key, "command " + std::string(name_) + " expected a value for key " + key +
                    " but the IPC call used a bytes payload");
    return true;
  }

  const Json* find(const char* key) const {
    const Json& j = std::get<Json>(payload_);
    if (!j.is_object()) return nullptr;
    auto it = j.find(key);
    return it == j.end() ? nullptr : &*it;
  }

  const Json* required(const char* key) {
    if (bytes_refused(key)) return nullptr;
    const Json* v = find(key);
    if (v == nullptr) refuse(key, "command " + std::string(name_) + " missing required key " + key);
    return v;
  }

  // True when decoding may go on; `out` stays null for an absent key or a JSON null.
  bool optional(const char* key, const Json*& out) {
    if (bytes_refused(key)) return false;
    const Json* v = find(key);
    out = (v == nullptr || v->is_null()) ? nullptr : v;
    return true;
  }

  std::string_view name_;
  const host::Payload& payload_;
  App* app_;
  std::string failure_;
};

void answer(const Responder& r, SyncAnswer outcome) {
  if (outcome.ok()) {
    r.resolve(std::move(outcome.value()));
  } else {
    r.reject(outcome.error());
  }
}

// Runs a synchronous command: decode and run here, then answer. An operation that throws fails the
// call instead of ending the process.
template <class Body>
void run_sync(host::CommandCall& call, std::string_view name, Body body) {
  Decoder d(name, call.payload, call.app);
  try {
    std::optional<SyncAnswer> outcome = body(d);
    if (!outcome) {
      call.responder.reject(d.failure());
      return;
    }
    answer(call.responder, std::move(*outcome));
  } catch (const std::exception& e) {
    call.responder.reject("command " + std::string(name) + " failed: " + e.what());
  }
}

// Moves the call into a runtime task; there its arguments are decoded and the operation started.
// The body returns false when an argument was refused.
template <class Body>
void run_async(host::CommandCall& call, std::string_view name, Body body) {
  host::Runtime::shared().spawn(
      [name, payload = std::move(call.payload), app = call.app, responder = std::move(call.responder), body]() {
        Decoder d(name, payload, app);
        try {
          if (!body(d, responder)) responder.reject(d.failure());
        } catch (const std::exception& e) {
          responder.reject("command " + std::string(name) + " failed: " + e.what());
        }
      });
}

}  // namespace

bool dispatch_command_with(host::CommandCall& call, const CommandOperations& ops) {
  const Command cmd = select(call.name);
  if (!built(cmd, ops)) return false;
  using Opt = std::optional<SyncAnswer>;
  switch (cmd) {
    case Command::none: return false;

    case Command::preset_library:
      run_async(call, "preset_library", [f = ops.preset_library](Decoder& d, const Responder& r) {
        App* app = d.app();
        Json request;
        if (app == nullptr || !d.value("request", request)) return false;
        f(*app, std::move(request), r);
        return true;
      });
      return true;
    case Command::quillan_credential_get:
      run_async(call, "quillan_credential_get", [f = ops.quillan_credential_get](Decoder&, const Responder& r) {
        f(r);
        return true;
      });
      return true;
    case Command::quillan_credential_set:
      run_async(call, "quillan_credential_set", [f = ops.quillan_credential_set](Decoder& d, const Responder& r) {
        QuillanCredentialArg credential;
        if (!d.credential("credential", credential)) return false;
        f(std::move(credential), r);
        return true;
      });
      return true;
    case Command::quillan_credential_delete:
      run_async(call, "quillan_credential_delete", [f = ops.quillan_credential_delete](Decoder&, const Responder& r) {
        f(r);
        return true;
      });
      return true;

    case Command::explorer_convert_drain_requests:
      run_sync(call, "explorer_convert_drain_requests", [f = ops.explorer_convert_drain_requests](Decoder& d) -> Opt {
        auto* state = d.state<ExplorerConvertState>();
        App* app = state ? d.app() : nullptr;
        if (app == nullptr) return std::nullopt;
        return f(*state, *app);
      });
      return true;
    case Command::explorer_convert_ack_request:
      run_sync(call, "explorer_convert_ack_request", [f = ops.explorer_convert_ack_request](Decoder& d) -> Opt {
        std::string request_id;
        if (!d.text("requestId", request_id)) return std::nullopt;
        auto* state = d.state<ExplorerConvertState>();
        App* app = state ? d.app() : nullptr;
        if (app == nullptr) return std::nullopt;
        return f(std::move(request_id), *state, *app);
      });
      return true;
    case Command::explorer_convert_registration_status:
      run_sync(call, "explorer_convert_registration_status", [f = ops.explorer_convert_registration_status](Decoder& d) -> Opt {
        App* app = d.app();
        if (app == nullptr) return std::nullopt;
        return f(*app);
      });
      return true;
    case Command::explorer_convert_set_registration:
      run_sync(call, "explorer_convert_set_registration", [f = ops.explorer_convert_set_registration](Decoder& d) -> Opt {
        bool convert = false, catalog = false;
        if (!d.boolean("convertEnabled", convert) || !d.boolean("catalogEnabled", catalog)) return std::nullopt;
        App* app = d.app();
        if (app == nullptr) return std::nullopt;
        return f(convert, catalog, *app);
      });
      return true;

    case Command::watchdog_bridge_start:
      run_sync(call, "watchdog_bridge_start", [f = ops.watchdog_bridge_start](Decoder& d) -> Opt {
        App* app = d.app();
        auto* state = app ? d.state<WatchdogBridgeState>() : nullptr;
        if (state == nullptr) return std::nullopt;
        return f(*app, *state);
      });
      return true;
    case Command::watchdog_bridge_stop:
      run_sync(call, "watchdog_bridge_stop", [f = ops.watchdog_bridge_stop](Decoder& d) -> Opt {
        auto* state = d.state<WatchdogBridgeState>();
        std::optional<std::string> lease;
        if (state == nullptr || !d.optional_text("lease", lease)) return std::nullopt;
        return f(*state, std::move(lease));
      });
      return true;
    case Command::watchdog_bridge_reply:
      run_sync(call, "watchdog_bridge_reply", [f = ops.watchdog_bridge_reply](Decoder& d) -> Opt {
        auto* state = d.state<WatchdogBridgeState>();
        std::string id;
        Json body;
        if (state == nullptr || !d.text("id", id) || !d.value("body", body)) return std::nullopt;
        return f(*state, std::move(id), std::move(body));
      });
      return true;

    case Command::ai_connection_info:
      run_sync(call, "ai_connection_info", [f = ops.ai_connection_info](Decoder& d) -> Opt {
        auto* state = d.state<AiConnectionState>();
        if (state == nullptr) return std::nullopt;
        return f(*state);
      });
      return true;
    case Command::ai_connection_review:
      run_async(call, "ai_connection_review", [f = ops.ai_connection_review](Decoder& d, const Responder& r) {
        auto* state = d.state<AiConnectionState>();
        std::string code;
        if (state == nullptr || !d.text("code", code)) return false;
        f(*state, std::move(code), r);
        return true;
      });
      return true;
    case Command::ai_connection_approve:
      run_async(call, "ai_connection_approve", [f = ops.ai_connection_approve](Decoder& d, const Responder& r) {
        auto* state = d.state<AiConnectionState>();
        if (state == nullptr) return false;
        f(*state, r);
        return true;
      });
      return true;
    case Command::ai_connection_disconnect:
      run_async(call, "ai_connection_disconnect", [f = ops.ai_connection_disconnect](Decoder& d, const Responder& r) {
        auto* state = d.state<AiConnectionState>();
        if (state == nullptr) return false;
        f(*state, r);
        return true;
      });
      return true;
    case Command::ai_connection_poll:
      run_async(call, "ai_connection_poll", [f = ops.ai_connection_poll](Decoder& d, const Responder& r) {
        auto* state = d.state<AiConnectionState>();
        if (state == nullptr) return false;
        f(*state, r);
        return true;
      });
      return true;
    case Command::ai_connection_reply:
      run_async(call, "ai_connection_reply", [f = ops.ai_connection_reply](Decoder& d, const Responder& r) {
        auto* state = d.state<AiConnectionState>();
        std::string id;
        Json result;
        if (state == nullptr || !d.text("id", id) || !d.value("result", result)) return false;
        f(*state, std::move(id), std::move(result), r);
        return true;
      });
      return true;
    case Command::ai_connection_api:
      run_async(call, "ai_connection_api", [f = ops.ai_connection_api](Decoder& d, const Responder& r) {
        App* app = d.app();
        auto* state = app ? d.state<AiConnectionState>() : nullptr;
        Json request;
        std::optional<std::uint64_t> expires;
        if (state == nullptr || !d.value("request", request) || !d.optional_u64("expires", expires)) return false;
        f(*app, *state, std::move(request), expires, r);
        return true;
      });
      return true;
    case Command::ai_connection_confirmation_open:
      run_sync(call, "ai_connection_confirmation_open", [f = ops.ai_connection_confirmation_open](Decoder& d) -> Opt {
        auto* state = d.state<AiConnectionState>();
        Json request;
        if (state == nullptr || !d.value("request", request)) return std::nullopt;
        return f(*state, std::move(request));
      });
      return true;
    case Command::ai_connection_confirmation_consume:
      run_sync(call, "ai_connection_confirmation_consume", [f = ops.ai_connection_confirmation_consume](Decoder& d) -> Opt {
        auto* state = d.state<AiConnectionState>();
        std::string id;
        Json request;
        if (state == nullptr || !d.text("id", id) || !d.value("request", request)) return std::nullopt;
        return f(*state, std::move(id), std::move(request));
      });
      return true;
    case Command::ai_connection_confirmation_cancel:
      run_sync(call, "ai_connection_confirmation_cancel", [f = ops.ai_connection_confirmation_cancel](Decoder& d) -> Opt {
        auto* state = d.state<AiConnectionState>();
        std::string id;
        if (state == nullptr || !d.text("id", id)) return std::nullopt;
        return f(*state, std::move(id));
      });
      return true;
  }
  return false;
}

namespace {

// Each feature adds its operations here when it is built.
CommandOperations built_operations() {
  CommandOperations ops;
  ops.preset_library = &preset_library_command;
  return ops;
}

}  // namespace

const CommandOperations& command_operations() {
  static const CommandOperations ops = built_operations();
  return ops;
}

bool dispatch_command(host::CommandCall& call) { return dispatch_command_with(call, command_operations()); }
