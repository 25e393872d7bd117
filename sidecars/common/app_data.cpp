#include "app_data.hpp"

#include <cctype>
#include <cstdlib>
#include <string>

namespace sidecar {

std::optional<std::filesystem::path> app_data_dir() {
  std::filesystem::path root;
  const char* xdg = std::getenv("XDG_DATA_HOME");
  const char* home = std::getenv("HOME");
  if (xdg != nullptr && xdg[0] == '/') root = xdg;
  else if (home != nullptr && home[0] == '/') root = std::filesystem::path(home) / ".local" / "share";
  else return std::nullopt;
  const char* ns = std::getenv("VORN_APP_DATA_NAMESPACE");
  std::string name = ns != nullptr && ns[0] != '\0' ? ns : "Vorn-Suite";
  if (name.find('/') != std::string::npos || name == "." || name == "..") name = "Vorn-Suite";
  for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return root / name;
}

}  // namespace sidecar
