// The release channel record and its checks: plain values with no part of the app, so every program
// that needs the data namespace (the shell, its tools, the fuzz targets) links this file alone.
#include "sidecar_env.hpp"

namespace vorn {

namespace {

constexpr std::string_view kDefaultChannel = "stable";
constexpr std::string_view kBaseNamespace = "Vorn-Suite";

bool is_ascii_letter(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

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

}  // namespace vorn
