// The user's and the app's base folders (documents, pictures, app data, ...), named as the page's
// bindings and the permission patterns ("$APPDATA/**") name them. The one table both use, so a
// relative path the page sends and a scope pattern always agree on a folder.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "host/json.hpp"
#include "host/result.hpp"

namespace host {

// Where a relative path is anchored when a call names a base directory. The numbers are the ones the
// page's bindings send; names ("appData", "AppData", "temp", ...) are accepted as well.
enum class BaseDirectory : int {
  Audio = 1, Cache, Config, Data, LocalData, Document, Download, Picture, Public, Video, Resource, Temp,
  AppConfig, AppData, AppLocalData, AppCache, AppLog, Desktop, Executable, Font, Home, Runtime, Template,
};

// Every base directory under its name ("Audio", "LocalData", "AppLog", ...), in number order: the one
// list the page's bindings (window.__VORN__.fs.BaseDirectory) and the argument decoder read.
struct BaseDirectoryName {
  std::string_view name;
  BaseDirectory dir;
};
std::span<const BaseDirectoryName> base_directory_names();

// Reads a base directory from a number or a name (any case); fails with a one-line text on anything else.
Result<BaseDirectory> parse_base_directory(const Json& value);

// The base directory a pattern variable names ("APPDATA", "HOME", "EXE", "LOG", ...), or none.
std::optional<BaseDirectory> base_directory_of_variable(std::string_view name);

// The folder of a base directory for the app of that identifier (app folders are
// "<user folder>/<identifier>"; the log folder is "logs" below the app's local data folder).
// Fails when the folder cannot be determined (no home folder, no such folder on this system).
// Reads the environment each time; any thread.
Result<std::filesystem::path> base_directory_path(BaseDirectory dir, const std::string& identifier);

}  // namespace host
