// Room for text that runs to megabytes (an engine's answer listing every file of a scan). Such a
// buffer is written once from end to end, so every one of its pages is faulted in; backed by large
// pages it takes a few hundred faults where it would take thousands. Plain functions; any thread.
#pragma once

#include <cstddef>
#include <string>

namespace host {

// Makes room for at least `bytes` in `text` (keeping what it holds), and when that is large, asks the
// system to back the room with large pages. A hint: where the system has none, it is plain room.
void reserve_large(std::string& text, std::size_t bytes);

}  // namespace host
