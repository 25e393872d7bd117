// The AI connection's state, the operations its parts share, info, disconnect and the command table.
#include "ai_connection.hpp"

#include "ai_confirmations.hpp"
#include "ai_relay.hpp"
#include "ai_sidecar_api.hpp"
#include "host/config.hpp"
#include "host/process.hpp"

namespace vorn {

using host::Json;
using host::make_error;
using host::Result;

// A clock set before 1970 gives a negative count, which would become a huge unsigned time and make
// every confirmation look expired, so it fails instead.
Result<std::uint64_t> system_clock_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return make_error("CLOCK_UNAVAILABLE");
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

// The default relay address stays unless the section is an object with a text "relayBaseUrl". The
// text is not examined here; relay_base_url can still fail on it later.
AiConnectionSettings ai_connection_settings(const host::AppConfig& config) {
  AiConnectionSettings settings;
  settings.relay_base_url = kDefaultRelayBaseUrl;
  auto section = config.plugins.find("aiConnection");
  if (section != config.plugins.end() && section->is_object()) {
    auto url = section->find("relayBaseUrl");
    if (url != section->end() && url->is_string()) settings.relay_base_url = url->get<std::string>();
  }
  return settings;
}

// Waits at most 5 s for the child to end and ignores the result, so callers get no word of a child
// that outlasts the wait.
void kill_process_tree(host::process::Child& child) {
  // The child leads its own process group; ending the group through the handle never reaches a
  // process that merely reuses the id of one already reaped.
  child.kill();
  (void)child.wait_until(host::process::Clock::now() + std::chrono::seconds(5));
}

AiConnectionState::~AiConnectionState() {
  if (api_sidecars->mutex.broken()) return;
  std::map<std::string, ApiSidecar> ending;
  {
    auto held = api_sidecars->mutex.acquire(kAiConnectionFailed);
    if (!held) return;
    // The map is emptied under the lock and the children are ended after its release, since each
    // may take up to 5 s.
    ending.swap(api_sidecars->value);
  }
  for (auto& [name, sidecar] : ending)
    if (sidecar.child) kill_process_tree(*sidecar.child);
}

// Returns a copy, so the device lock is free again before the caller goes on. The copy can be
// outdated by then unless the caller holds the operation lock, as the confirmation functions do.
Result<PairedDevice> paired_device(AiConnectionState& state) {
  auto held = state.device.mutex.acquire(kAiConnectionFailed);
  if (!held) return held.failure();
  if (!state.device.value) return make_error("AI_NOT_CONNECTED");
  return *state.device.value;
}

// Stores a newly paired device only if the connection is still the one the pairing began with. If
// it began at generation 3 and a disconnect has since made it 4, the device is dropped and the
// answer is false, which is not a failure.
Result<bool> commit_paired_device(AiConnectionState& state, std::uint64_t generation, PairedDevice device) {
  auto op = state.operation.acquire(kAiConnectionFailed);
  if (!op) return op.failure();
  if (state.generation.load() != generation) return false;
  auto held = state.device.mutex.acquire(kAiConnectionFailed);
  if (!held) return held.failure();
  state.device.value = std::move(device);
  return true;
}

// Forgets everything tied to the current connection and returns the device that was paired, so
// that the caller can revoke it. The operation lock spans all the steps, while the inner locks are
// taken one after another and never together.
Result<std::optional<PairedDevice>> reset_connection(AiConnectionState& state) {
  auto op = state.operation.acquire(kAiConnectionFailed);
  if (!op) return op.failure();
  // Raised before anything is cleared. Work that captured the earlier number then fails its
  // comparison, even if a later step here fails and returns early.
  state.generation.fetch_add(1);
  std::optional<PairedDevice> taken;
  {
    auto held = state.device.mutex.acquire(kAiConnectionFailed);
    if (!held) return held.failure();
    // exchange leaves the member empty; a plain move would leave it holding a moved-from device
    // that still counts as paired.
    taken = std::exchange(state.device.value, std::nullopt);
  }
  {
    auto held = state.pending_pairing.mutex.acquire(kAiConnectionFailed);
    if (!held) return held.failure();
    state.pending_pairing.value.reset();
  }
  {
    auto held = state.confirmations.mutex.acquire(kAiConnectionFailed);
    if (!held) return held.failure();
    state.confirmations.value.clear();
  }
  {
    auto held = state.api_sidecars->mutex.acquire(kAiConnectionFailed);
    if (!held) return held.failure();
    // The map's lock stays held while the children end, so a caller that needs the map waits, up
    // to 5 s for each child.
    auto ending = std::exchange(state.api_sidecars->value, {});
    for (auto& [name, sidecar] : ending)
      if (sidecar.child) kill_process_tree(*sidecar.child);
  }
  return taken;
}

// Has no way to fail: a device lock that cannot be taken reads as not connected, and an unusable
// relay address gives "configured" false and a null "connectorUrl".
Json ai_connection_info(AiConnectionState& state) {
  auto base = relay_base_url(state.settings);
  bool connected = false;
  if (auto held = state.device.mutex.acquire(kAiConnectionFailed)) connected = state.device.value.has_value();
  return Json{{"configured", base.ok()},
              {"connected", connected},
              {"connectorUrl", base ? Json(*base + "/mcp") : Json()}};
}

// Forgets the device locally first and tells the relay second. If the revoke call fails, the
// caller gets that failure although the app is already disconnected, and a second call finds no
// device and succeeds without contacting the relay.
Result<Json> ai_connection_disconnect(AiConnectionState& state) {
  auto reset = reset_connection(state);
  if (!reset) return reset.failure();
  if (!*reset) return Json();
  auto revoked = relay_post(state.settings, "/device/revoke",
                            Json{{"deviceId", (*reset)->deviceId}, {"deviceToken", (*reset)->deviceToken}});
  if (!revoked) return revoked.failure();
  return Json();
}

namespace {

using Body = std::function<Result<Json>(AiConnectionState&, const host::Args&)>;

// Wraps a body so that it gets the shared connection state. If the state cannot be had, the
// command fails before any argument is read.
void add(host::CommandTable& table, const char* name, host::RunOn where, Body body) {
  table.add(name, where, [body = std::move(body)](host::CommandCall& call, const host::Args& args) -> Result<Json> {
    auto state = host::state_of<AiConnectionState>(call);
    if (!state) return state.failure();
    return body(**state, args);
  });
}

}  // namespace

void register_ai_connection_commands(host::CommandTable& table) {
  using host::RunOn;
  // The calls that wait on the relay service or on a sidecar run on the blocking pool: each may take
  // up to 35 s, and a held poll must not keep the task pool from other commands.
  add(table, "ai_connection_info", RunOn::EventThread,
      [](AiConnectionState& state, const host::Args&) -> Result<Json> { return ai_connection_info(state); });
  add(table, "ai_connection_review", RunOn::Blocking, [](AiConnectionState& state, const host::Args& args) -> Result<Json> {
    auto code = args.get<std::string>("code");
    if (!code) return code.failure();
    return ai_connection_review(state, *code);
  });
  add(table, "ai_connection_approve", RunOn::Blocking,
      [](AiConnectionState& state, const host::Args&) { return ai_connection_approve(state); });
  add(table, "ai_connection_poll", RunOn::Blocking,
      [](AiConnectionState& state, const host::Args&) { return ai_connection_poll(state); });
  add(table, "ai_connection_reply", RunOn::Blocking, [](AiConnectionState& state, const host::Args& args) -> Result<Json> {
    auto id = args.get<std::string>("id");
    if (!id) return id.failure();
    auto result = args.get<Json>("result");
    if (!result) return result.failure();
    return ai_connection_reply(state, *id, *result);
  });
  add(table, "ai_connection_disconnect", RunOn::Blocking,
      [](AiConnectionState& state, const host::Args&) { return ai_connection_disconnect(state); });
  add(table, "ai_connection_api", RunOn::Blocking, [](AiConnectionState& state, const host::Args& args) -> Result<Json> {
    auto request = args.get<Json>("request");
    if (!request) return request.failure();
    // Two layers: the Result tells whether the argument could be read, and the optional inside it
    // whether there is a value.
    auto expires = args.get<std::optional<std::uint64_t>>("expires");
    if (!expires) return expires.failure();
    return ai_connection_api(state, *request, *expires);
  });
  // The three confirmation commands work on state in memory and make no relay or sidecar call, so
  // they stay on the event thread.
  add(table, "ai_connection_confirmation_open", RunOn::EventThread,
      [](AiConnectionState& state, const host::Args& args) -> Result<Json> {
        auto request = args.get<Json>("request");
        if (!request) return request.failure();
        return ai_connection_confirmation_open(state, *request);
      });
  add(table, "ai_connection_confirmation_consume", RunOn::EventThread,
      [](AiConnectionState& state, const host::Args& args) -> Result<Json> {
        auto id = args.get<std::string>("id");
        if (!id) return id.failure();
        auto request = args.get<Json>("request");
        if (!request) return request.failure();
        return ai_connection_confirmation_consume(state, *id, *request);
      });
  add(table, "ai_connection_confirmation_cancel", RunOn::EventThread,
      [](AiConnectionState& state, const host::Args& args) -> Result<Json> {
        auto id = args.get<std::string>("id");
        if (!id) return id.failure();
        return ai_connection_confirmation_cancel(state, *id);
      });
}

}  // namespace vorn
