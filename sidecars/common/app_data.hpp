// The per-user application-data folder the sidecars keep their files in:
// <XDG_DATA_HOME or ~/.local/share>/<namespace, lower case>, the namespace from VORN_APP_DATA_NAMESPACE.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace sidecar {

// nullopt when neither XDG_DATA_HOME nor HOME is an absolute path.
std::optional<std::filesystem::path> app_data_dir();

// Writes `text` to `path` (creating its folder) so that a crash leaves the old file or the new one,
// never a mix: a new file beside it, flushed, renamed over it, the folder flushed. The reason on failure.
std::optional<std::string> write_file_durably(const std::filesystem::path& path, const std::string& text);

// Writes all `size` bytes to `fd` (again after an interruption): 0, or the errno of the failure.
int write_all(int fd, const void* data, std::size_t size);
// Flushes a folder's entries (a file just renamed into it) to the disk; best effort.
void sync_folder(const std::filesystem::path& dir);

}  // namespace sidecar
