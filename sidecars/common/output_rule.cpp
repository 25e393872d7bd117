#include "common/output_rule.hpp"

#include <sys/stat.h>

#include <filesystem>

#include "host/path_containment.hpp"

namespace sidecar {

namespace fs = std::filesystem;

using host::lies_below;

std::optional<std::string> output_refusal(const std::string& output, const std::string& folder) {
  fs::path out = fs::path(output).lexically_normal();
  if (!folder.empty()) {
    fs::path root = fs::path(folder).lexically_normal();
    if (!out.is_absolute() || !root.is_absolute() || !lies_below(out, root)) return kOutputOutsideFolder;
    // The real places: a folder on the way may be a link that leads out of the output folder. What
    // does not exist yet is made below what does, so the deepest existing part decides.
    std::error_code ec;
    fs::path real_root = fs::weakly_canonical(root, ec);
    if (ec) return kOutputOutsideFolder;
    fs::path real_parent = fs::weakly_canonical(out.parent_path(), ec);
    if (ec) return kOutputOutsideFolder;
    fs::path real_out = real_parent / out.filename();
    if (!lies_below(real_out, real_root)) return kOutputOutsideFolder;
  }
  struct stat st {};
  if (::lstat(out.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return kOutputIsLink;
  return std::nullopt;
}

}  // namespace sidecar
