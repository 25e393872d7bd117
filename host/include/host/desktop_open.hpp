// The desktop's handlers: an address or file opened with its default program, items shown in the
// file manager, and what the desktop takes a file's content for. Implemented per platform
// (platform/linux/desktop_open.cpp). Each call may block; none runs on the event thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "host/result.hpp"

namespace host::desktop {

// Opens `uri` with its default handler (GIO first, xdg-open when GIO has none). Fails with
// "Failed to open <what>: <reason>".
Status open_default(const std::string& uri, const std::string& what);

// The file: address of a local path; empty when the path cannot be one.
std::string file_uri(const std::string& path);

// Shows the items selected in the file manager (org.freedesktop.FileManager1.ShowItems), else
// opens each parent folder.
Status reveal(const std::vector<std::string>& paths);

// Whether the desktop takes content starting with `head` for something that runs (a program, a
// shared library, a desktop entry, an installer or archive kind that runs).
bool content_is_program(std::string_view head);

}  // namespace host::desktop
