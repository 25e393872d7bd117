// API-mode sidecar processes and the calls to their automation API.
#include "ai_sidecar_api.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/rand.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "ai_answers.hpp"
#include "ai_confirmations.hpp"
#include "ai_http.hpp"
#include "automation_approval.hpp"
#include "host/json_lines.hpp"
#include "host/paths.hpp"
#include "host/process.hpp"
#include "vorn_generated/formats.hpp"

namespace vorn {

using host::Json;
using host::make_error;
using host::Result;
namespace process = host::process;

namespace {

constexpr int kHealthProbes = 30;
constexpr std::chrono::milliseconds kProbeTimeout{500};
constexpr std::chrono::milliseconds kProbePause{100};
constexpr std::size_t kMaxPath = 256;
constexpr std::size_t kMaxAnswer = 1048576;
// Longest output line of an API-mode program that is read; longer ones are skipped.
constexpr std::size_t kMaxOutputLine = 1048576;

// A port that the system gives 127.0.0.1 now, released again before the program binds it.
std::optional<std::uint16_t> free_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t length = sizeof addr;
  std::optional<std::uint16_t> port;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) == 0 && ntohs(addr.sin_port) != 0)
    port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

std::optional<std::string> random_hex(std::size_t bytes) {
  std::vector<std::uint8_t> raw(bytes);
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) return std::nullopt;
  return host::hex_lower(raw.data(), raw.size());
}

// Whether an output line's value is the program's report that it listens on `port`.
bool is_listening_report(const Json& report, std::uint16_t port) {
  if (!report.is_object()) return false;
  auto event = report.find("event");
  auto reported = report.find("port");
  return event != report.end() && *event == "api-listening" && reported != report.end() &&
         reported->is_number_unsigned() && reported->get<std::uint64_t>() == port;
}

// Reads and drops the program's output, notes its listening report, and removes its entry when it ends
// (only an entry of this process: a newer process of the same program keeps its own).
void watch_api_sidecar_exit(const std::weak_ptr<ApiSidecarMap>& registry, const std::string& program, pid_t pid,
                            std::uint16_t port, const std::shared_ptr<ApiSidecarSignal>& signal,
                            host::json_lines::Reader& lines, process::OutputEvent event) {
  if (event.kind == process::OutputKind::Stdout) {
    lines.feed(event.data);
    while (auto frame = lines.next()) {
      if (frame->status != host::json_lines::Status::Value || !is_listening_report(frame->value, port)) continue;
      std::lock_guard lock(signal->mutex);
      signal->listening = true;
      signal->changed.notify_all();
    }
    return;
  }
  if (event.kind != process::OutputKind::Terminated) return;
  {
    std::lock_guard lock(signal->mutex);
    signal->ended = true;
    signal->changed.notify_all();
  }
  auto map = registry.lock();
  if (!map) return;
  auto held = map->mutex.acquire(kAiConnectionFailed);
  if (!held) return;
  auto it = map->value.find(program);
  if (it != map->value.end() && it->second.pid == pid) map->value.erase(it);
}

std::string sidecar_dir(const AiConnectionSettings& settings) {
  if (!settings.program_dir.empty()) return settings.program_dir;
  auto dir = host::paths::executable_dir();
  return dir ? dir->string() : std::string();
}

const Json* member(const Json& request, const char* key) {
  auto it = request.find(key);
  return it == request.end() ? nullptr : &*it;
}

bool is_api_path_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '_' || c == '-';
}

bool is_valid_api_path(const std::string& path) {
  if (path.empty() || path.size() > kMaxPath || path.front() != '/' || path.find("..") != std::string::npos)
    return false;
  for (char c : path)
    if (!is_api_path_char(c)) return false;
  return true;
}

// Before a probe and before the call: the deadline, the device and the connection still stand.
host::Status still_wanted(AiConnectionState& state, std::optional<std::uint64_t> expires, bool is_post,
                          std::uint64_t generation) {
  if (auto d = check_deadline(state.settings, expires, is_post); !d) return d;
  if (auto device = paired_device(state); !device) return device.failure();
  if (state.generation.load() != generation) return make_error("AI_CONNECTION_CANCELLED");
  return {};
}

// Ends a program that never answered its health check, so the next call starts a fresh one.
void forget_unhealthy(AiConnectionState& state, const std::string& program, std::int64_t pid) {
  std::shared_ptr<process::Child> child;
  {
    auto held = state.api_sidecars->mutex.acquire(kAiConnectionFailed);
    if (!held) return;
    auto it = state.api_sidecars->value.find(program);
    if (it == state.api_sidecars->value.end() || it->second.pid != pid) return;
    child = it->second.child;
    state.api_sidecars->value.erase(it);
  }
  if (child) kill_process_tree(*child);
}

}  // namespace

// A converting module's media type names its engine in the formats vocabulary; the catalog, which
// converts nothing, is the one engine outside it.
Result<std::string> sidecar_for_engine(const std::string& media_type) {
  for (const auto& module : formats::modules())
    if (module.media_type == media_type) return std::string(module.engine);
  if (media_type == "cleanup") return std::string("vorn-organize-sidecar");
  return make_error("UNSUPPORTED_ENGINE");
}

host::Status start_api_sidecar(AiConnectionState& state, std::map<std::string, ApiSidecar>& sidecars,
                               const std::string& program) {
  auto port = free_loopback_port();
  if (!port) return make_error("API_START_FAILED");
  auto token = random_hex(32);
  if (!token) return make_error("API_START_FAILED");
  auto key = random_hex(32);
  if (!key) return make_error("API_START_FAILED");

  const std::string dir = sidecar_dir(state.settings);
  const std::string path = (dir == "/" ? std::string() : dir) + "/" + program;
  if (dir.empty() || ::access(path.c_str(), X_OK) != 0) return make_error("API_NOT_INSTALLED");

  process::SpawnOptions options;
  options.program = path;
  options.args = {"--api", "--port=" + std::to_string(*port)};
  options.env = {{"VORN_AUTOMATION_API_TOKEN", *token},
                 {"VORN_AUTOMATION_APP_APPROVAL_KEY", *key},
                 {"VORN_AUTOMATION_TRUSTED_APP_BRIDGE", "1"}};
  options.stdin_mode = process::Stdio::Null;
  auto child = process::Child::spawn(options);
  if (!child) return make_error("API_START_FAILED");

  ApiSidecar sidecar;
  sidecar.child = *child;
  sidecar.pid = (*child)->pid();
  sidecar.port = *port;
  sidecar.apiToken = *token;
  sidecar.approvalKey = *key;
  sidecar.signal = std::make_shared<ApiSidecarSignal>();
  // The watcher takes the map's mutex, which the caller holds: the entry is stored before it can look.
  (*child)->read_output([registry = std::weak_ptr<ApiSidecarMap>(state.api_sidecars), program,
                         pid = static_cast<pid_t>(sidecar.pid), port = *port,
                         signal = sidecar.signal,
                         lines = host::json_lines::Reader(kMaxOutputLine)](process::OutputEvent event) mutable {
    watch_api_sidecar_exit(registry, program, pid, port, signal, lines, std::move(event));
  });
  sidecars[program] = std::move(sidecar);
  return {};
}

host::Status check_deadline(const AiConnectionSettings& settings, std::optional<std::uint64_t> expires, bool is_post) {
  auto now = settings.clock();
  if (!now) return now.failure();
  if (!expires) {
    if (is_post) return make_error("COMMAND_DEADLINE_REQUIRED");
    return {};
  }
  if (*expires <= *now) return make_error("COMMAND_EXPIRED");
  return {};
}

Result<Json> ai_connection_api(AiConnectionState& state, const Json& request, std::optional<std::uint64_t> expires) {
  // 1-3. The connection and the request's members.
  const std::uint64_t generation = state.generation.load();
  if (auto device = paired_device(state); !device) return device.failure();
  if (!request.is_object()) return make_error("INVALID_REQUEST");
  const Json* media = member(request, "mediaType");
  if (!media || !media->is_string()) return make_error("INVALID_REQUEST");
  auto program = sidecar_for_engine(media->get<std::string>());
  if (!program) return program.failure();
  const Json* method_member = member(request, "method");
  if (!method_member || !method_member->is_string()) return make_error("INVALID_REQUEST");
  const Json* path_member = member(request, "path");
  if (!path_member || !path_member->is_string()) return make_error("INVALID_REQUEST");
  const std::string method = method_member->get<std::string>();
  const std::string path = path_member->get<std::string>();
  const bool is_post = method == "POST";

  // 4-5. The deadline, the method and the path; the idempotency key becomes a header line.
  if (auto d = check_deadline(state.settings, expires, is_post); !d) return d.failure();
  if ((method != "GET" && method != "POST") || !is_valid_api_path(path)) return make_error("INVALID_REQUEST");
  const Json* key = member(request, "key");
  if (key && key->is_string() && !is_safe_header_value(key->get_ref<const std::string&>()))
    return make_error("INVALID_REQUEST");

  // 6. A change is sent only with the user's confirmation in this app: the assistant's own claim that
  // a person confirmed it arrives from the remote side and stands in for nothing.
  const bool signed_request = needs_app_confirmation(method, path);
  if (signed_request) {
    const Json* human = member(request, "humanConfirmed");
    const bool human_confirmed = human && human->is_boolean() && human->get<bool>();
    const Json* confirmation = member(request, "appConfirmation");
    if (confirmation && !confirmation->is_string()) confirmation = nullptr;
    if (human_confirmed && confirmation) return make_error("INVALID_REQUEST");
    if (!confirmation) return make_error("HUMAN_CONFIRMATION_REQUIRED");
    if (auto used = consume_app_confirmation(state, confirmation->get<std::string>(), request, generation); !used)
      return used.failure();
  }

  // 7-8. Start the program once, under the locks.
  ApiSidecar target;
  {
    auto op = state.operation.acquire(kAiConnectionFailed);
    if (!op) return op.failure();
    if (auto device = paired_device(state); !device) return device.failure();
    if (state.generation.load() != generation) return make_error("AI_CONNECTION_CANCELLED");
    auto held = state.api_sidecars->mutex.acquire(kAiConnectionFailed);
    if (!held) return held.failure();
    auto& sidecars = state.api_sidecars->value;
    if (sidecars.find(*program) == sidecars.end()) {
      if (auto started = start_api_sidecar(state, sidecars, *program); !started) return started.failure();
    }
    target = sidecars.at(*program);
  }

  // 10-11. Health: nothing secret goes to the port before the program itself reported that it listens
  // there, so a program that lost the port to another one never hands that one its token.
  const std::string origin = "http://127.0.0.1:" + std::to_string(target.port);
  const std::string bearer = "Authorization: Bearer " + target.apiToken;
  bool healthy = false;
  for (int attempt = 0; attempt < kHealthProbes && !healthy; ++attempt) {
    if (auto wanted = still_wanted(state, expires, is_post, generation); !wanted) return wanted.failure();
    bool listening = false;
    bool ended = false;
    {
      std::unique_lock lock(target.signal->mutex);
      target.signal->changed.wait_for(lock, kProbeTimeout,
                                      [&] { return target.signal->listening || target.signal->ended; });
      listening = target.signal->listening;
      ended = target.signal->ended;
    }
    if (ended) break;  // a program that ended answers no probe; the next call starts a new one
    if (listening) {
      HttpExchange probe;
      probe.method = "GET";
      probe.url = origin + "/api/v1/health";
      probe.https = false;
      probe.headers = {bearer};
      probe.timeout = kProbeTimeout;
      probe.max_body = kMaxAnswer;
      HttpOutcome answer = http_exchange(probe);
      healthy = answer.head_arrived && answer.status >= 200 && answer.status <= 299 &&
                answer.failure != HttpOutcome::Failure::Unavailable;
    }
    if (!healthy) std::this_thread::sleep_for(kProbePause);
  }
  if (!healthy) {
    if (auto device = paired_device(state); !device) return device.failure();
    forget_unhealthy(state, *program, target.pid);
    return make_error("API_START_FAILED");
  }

  // 12. The call.
  if (auto device = paired_device(state); !device) return device.failure();
  if (state.generation.load() != generation) return make_error("AI_CONNECTION_CANCELLED");
  HttpExchange call;
  call.method = is_post ? "POST" : "GET";
  call.url = origin + "/api/v1" + path;
  call.https = false;
  call.headers = {bearer};
  if (key && key->is_string()) call.headers.push_back("Idempotency-Key: " + key->get<std::string>());
  if (const Json* body = member(request, "body")) {
    call.headers.push_back("Content-Type: application/json");
    call.body = body->dump();
  }
  if (signed_request) {
    auto signature =
        host::approval_signature(target.approvalKey, call.method, "/api/v1" + path, call.body.value_or(std::string()));
    if (!signature) return signature.failure();
    call.headers.push_back("X-Vorn-Approval: " + *signature);
  }
  call.timeout = state.settings.api_timeout;
  call.max_body = kMaxAnswer;
  if (auto d = check_deadline(state.settings, expires, is_post); !d) return d.failure();
  HttpOutcome answer = http_exchange(call);
  if (!answer.head_arrived) return make_error("API_UNAVAILABLE");

  // 13-15. The answer, whatever its status.
  if (auto device = paired_device(state); !device) return device.failure();
  if (answer.failure == HttpOutcome::Failure::TooLarge) return make_error("API_RESPONSE_TOO_LARGE");
  if (answer.failure != HttpOutcome::Failure::None) return make_error("API_RESPONSE_INVALID");
  return read_api_answer(answer.status, answer.body);
}

}  // namespace vorn
