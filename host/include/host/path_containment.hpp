// Whether one path lies in a folder, by the names written (no link is followed): the one test the
// engines and the shell use to keep an output, a template's result or a request's file in its folder.
#pragma once

#include <filesystem>

namespace host {

// Whether `path` lies below `folder` (not the folder itself), both compared as written once "." and ".."
// are folded.
inline bool lies_below(const std::filesystem::path& path, const std::filesystem::path& folder) {
  std::filesystem::path rel = path.lexically_normal().lexically_relative(folder.lexically_normal());
  return !rel.empty() && *rel.begin() != ".." && rel != ".";
}

// Whether `path` is `folder` or lies below it, name by name once "." and ".." are folded (a trailing
// separator on `folder` counts for nothing).
inline bool lies_at_or_below(const std::filesystem::path& path, const std::filesystem::path& folder) {
  const std::filesystem::path r = folder.lexically_normal(), q = path.lexically_normal();
  auto ri = r.begin();
  auto qi = q.begin();
  for (; ri != r.end() && !ri->empty(); ++ri, ++qi)
    if (qi == q.end() || *ri != *qi) return false;
  return true;
}

}  // namespace host
