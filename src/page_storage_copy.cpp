#include "page_storage_copy.hpp"

#include <fstream>
#include <iterator>
#include <system_error>

#include "host/base_directories.hpp"
#include "host/json.hpp"
#include "host/text.hpp"
#include "sidecar_env.hpp"

namespace vorn {

namespace {

// Web views keep a few MiB of local storage per origin; a larger file is not a copy of it.
constexpr std::uintmax_t kLargestCopy = 32ull * 1024 * 1024;
constexpr const char* kFileName = "page-storage.json";

}  // namespace

std::optional<std::filesystem::path> page_storage_copy_file() {
  auto data = host::base_directory_path(host::BaseDirectory::Data, "");
  if (!data) return std::nullopt;
  // The page names its folder after the stable channel's namespace, lower-cased off Windows.
  std::string folder = default_release_channel().appDataNamespace;
#ifndef _WIN32
  folder = host::ascii_lower(folder);
#endif
  return *data / folder / kFileName;
}

std::optional<std::string> page_storage_copy_script(const std::filesystem::path& file) {
  host::Json value;  // null: no copy
  std::error_code ec;
  const auto status = std::filesystem::status(file, ec);
  if (std::filesystem::exists(status)) {
    if (!std::filesystem::is_regular_file(status)) return std::nullopt;
    const auto size = std::filesystem::file_size(file, ec);
    if (ec || size > kLargestCopy) return std::nullopt;
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad() || !host::is_valid_utf8(text)) return std::nullopt;
    value = std::move(text);
  } else if (ec && ec != std::errc::no_such_file_or_directory) {
    return std::nullopt;
  }
  // The text travels as a JSON string: nothing in the file can end the script early.
  return "Object.defineProperty(window, \"__VORN_PAGE_STORAGE_COPY__\", { value: " + value.dump() +
         ", writable: true, configurable: true });";
}

}  // namespace vorn
