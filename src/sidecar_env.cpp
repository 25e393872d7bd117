// The build's release channel and data namespace, fixed once per process, and the environment
// variables through which the sidecar programs learn them and the resource folder.
#include "sidecar_env.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/config.hpp"
#include "host/paths.hpp"

namespace {

constexpr std::string_view kDefaultChannel = "stable";
constexpr std::string_view kBaseNamespace = "Vorn-Suite";

bool is_ascii_letter(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Setting a variable only fails when the process is out of memory; that start cannot go on.
void set_env_or_die(const char* name, const std::string& value) {
  if (setenv(name, value.c_str(), 1) != 0) {
    std::fprintf(stderr, "vorn-suite-shell: cannot set %s to \"%s\": %s\n", name, value.c_str(), std::strerror(errno));
    std::fflush(stderr);
    std::_Exit(101);
  }
}

}  // namespace

std::vector<std::string> page_environment_names() {
  return {"UV_THREADPOOL_SIZE", "VORN_POSTHOG_KEY", "VORN_POSTHOG_HOST", "VORN_POSTHOG_APP_SESSION_ID",
          "VORN_POSTHOG_DISTINCT_ID"};
}

ReleaseChannel default_release_channel() {
  return ReleaseChannel{std::string(kDefaultChannel), std::string(kBaseNamespace)};
}

bool is_valid_app_data_namespace(std::string_view text) {
  if (text.substr(0, kBaseNamespace.size()) != kBaseNamespace) return false;
  std::string_view rest = text.substr(kBaseNamespace.size());
  if (rest.empty()) return true;
  if (rest.front() != '-' || rest.size() < 2) return false;
  // A byte of a multi-byte UTF-8 character is never an ASCII letter, so a byte check is exact.
  for (unsigned char c : rest.substr(1)) {
    if (!is_ascii_letter(c)) return false;
  }
  return true;
}

std::string namespace_folder_name(std::string_view ns) {
  std::string out;
  out.reserve(ns.size());
  for (char c : ns) {
    if (c != '-') out.push_back(c);
  }
  return out;
}

ReleaseChannel release_channel_from_section(const host::Json* section) {
  if (section == nullptr || !section->is_object()) return default_release_channel();
  auto channel = section->find("channel");
  auto ns = section->find("appDataNamespace");
  if (channel == section->end() || ns == section->end() || !channel->is_string() || !ns->is_string()) {
    return default_release_channel();
  }
  const auto& c = channel->get_ref<const std::string&>();
  const auto& n = ns->get_ref<const std::string&>();
  bool accepted = (c == "stable" && n == kBaseNamespace) ||
                  ((c == "staging" || c == "dev") && is_valid_app_data_namespace(n) && n != kBaseNamespace);
  if (!accepted) return default_release_channel();
  return ReleaseChannel{c, n};
}

template <class Make>
const ReleaseChannel& ReleaseChannelSlot::fill(Make make) {
  if (const ReleaseChannel* r = record_.load(std::memory_order_acquire)) return *r;
  std::call_once(once_, [&] {
    storage_ = make();
    record_.store(&storage_, std::memory_order_release);
  });
  return *record_.load(std::memory_order_acquire);
}

const ReleaseChannel& ReleaseChannelSlot::init(const host::Json& plugin_config) {
  const ReleaseChannel& stored = fill([&] {
    const host::Json* section = nullptr;
    if (plugin_config.is_object()) {
      auto it = plugin_config.find("vornSuite");
      if (it != plugin_config.end()) section = &*it;
    }
    return release_channel_from_section(section);
  });
  set_env_or_die("VORN_RELEASE_CHANNEL", stored.channel);
  set_env_or_die("VORN_APP_DATA_NAMESPACE", stored.appDataNamespace);
  return stored;
}

const ReleaseChannel& ReleaseChannelSlot::get() { return fill(default_release_channel); }

namespace {
ReleaseChannelSlot& process_slot() {
  static ReleaseChannelSlot* slot = new ReleaseChannelSlot;  // never released: readers may run until exit
  return *slot;
}
}  // namespace

void init_release_channel(const host::Json& plugin_config) { process_slot().init(plugin_config); }

void init_release_channel(const host::AppConfig& config) { init_release_channel(config.plugins); }

const ReleaseChannel& release_channel() { return process_slot().get(); }

void export_resource_dir() { export_resource_dir(host::paths::resource_dir()); }

void export_resource_dir(const host::Result<std::filesystem::path>& dir) {
  if (!dir) {
    std::fprintf(stderr, "vorn-suite-shell: resource directory unavailable for sidecars: %s\n", dir.error().c_str());
    std::fflush(stderr);
    return;
  }
  set_env_or_die("VORN_RESOURCE_DIR", dir->string());
}
