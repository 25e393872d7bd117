// The copy of the page's storage that the page keeps in its app-data folder (page-storage.json, written
// by the page through the file commands), handed to the page's documents by the shell as a script
// that runs before the page's own: the page puts the copy back before its first render without asking
// the shell for it, which took several trips between the page and the shell at every start.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace vorn {

// Where the page keeps the copy: the data folder, the page's app-data folder in it, the file.
std::optional<std::filesystem::path> page_storage_copy_file();

// The script that gives the page the file's text as window.__VORN_PAGE_STORAGE_COPY__ (null when there
// is no file); none when the file cannot be read, is larger than the page's storage could ever be, or
// is not text: the page then reads it through the shell as before.
std::optional<std::string> page_storage_copy_script(const std::filesystem::path& file);

}  // namespace vorn
