// The per-user application-data folder the sidecars keep their files in:
// <XDG_DATA_HOME or ~/.local/share>/<namespace, lower case>, the namespace from VORN_APP_DATA_NAMESPACE.
#pragma once

#include <filesystem>
#include <optional>

namespace sidecar {

// nullopt when neither XDG_DATA_HOME nor HOME is an absolute path.
std::optional<std::filesystem::path> app_data_dir();

}  // namespace sidecar
