// The user's and the program's folders as the operating system names them, and the program's own
// command line. Every function may be called from any thread; none caches its answer.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "host/result.hpp"

namespace host::paths {

// The per-user local application-data folder: $XDG_DATA_HOME when it is an absolute path, else
// ~/.local/share. Fails when no home folder can be found.
Result<std::filesystem::path> local_data_dir();

// The per-user (roaming) application-data folder; on Linux the same as local_data_dir().
Result<std::filesystem::path> data_dir();

// The per-user configuration folder: $XDG_CONFIG_HOME when absolute, else ~/.config.
Result<std::filesystem::path> config_dir();

// A folder only this user can reach, for sockets and locks: $XDG_RUNTIME_DIR when it is an absolute
// path of a folder owned by this user with no group or other access, else /tmp/vorn-<uid>, created
// with mode 0700 when missing. Fails when the fallback exists but is not a real folder of this user
// (a symbolic link, another owner) or cannot be made private.
Result<std::filesystem::path> runtime_dir();

// Makes `dir` a folder only this user can reach (profile, logs): each missing folder of the path is
// made with mode 0700, and an existing `dir` of this user loses any group or other access. Fails with
// a sentence naming the folder when it cannot be made, is not a folder, or belongs to another user.
Status make_private_dir(const std::filesystem::path& dir);

// The running executable's full path (/proc/self/exe), and the folder that holds it.
Result<std::filesystem::path> executable_path();
Result<std::filesystem::path> executable_dir();

// The program's resource folder: the folder of the running executable.
Result<std::filesystem::path> resource_dir();

}  // namespace host::paths

namespace host {

// The process's own argument list, its program path first, exactly as it was started (bytes as
// given; arguments may hold any byte but NUL). Empty when it cannot be read.
std::vector<std::string> current_arguments();

}  // namespace host
