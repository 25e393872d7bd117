// Where a converting run may write: every output lies inside the run's output folder, and nothing
// standing at an output's name is written through. The same rule and the same sentences in every
// engine that converts.
#pragma once

#include <optional>
#include <string>

namespace sidecar {

inline constexpr const char* kOutputOutsideFolder = "The output lies outside the output folder.";
inline constexpr const char* kOutputIsLink = "A link stands where the output would go; it was left alone and nothing was written.";

// Empty when `output` may be written by a run whose output folder is `folder`; else the sentence a
// row fails with. The output must lie below the folder after ".." is resolved, and again after the
// folder and the output's deepest existing folder are resolved to their real paths (a link on the way
// that leads elsewhere is caught). A symbolic link at the output's own name is refused. An empty
// `folder` checks only the link. Both paths are absolute.
std::optional<std::string> output_refusal(const std::string& output, const std::string& folder);

}  // namespace sidecar
