// A compress that makes no smaller file keeps the source as it is. The run's output folder still holds
// every file of the run: the original is copied there byte for byte, under its own name (a free copy
// name when that is taken), unless it already lies in that folder. The same rule and the same
// sentences in every engine that compresses.
#pragma once

#include <functional>
#include <string>

namespace sidecar {

struct KeptOriginal {
  std::string detail;  // the row's sentence
  std::string copy;    // the file in the output folder that holds the original; empty when none was made
};

// `source` is kept in place of `planned_output` (the name the compressed file would have had: its
// folder is where the copy goes). `reason` says why, in lower case without a leading capital
// ("compressing it gave no smaller file (…)."). `copy_name` gives the engine's n-th free name for a
// taken one. A file already standing at the copy's name, or at one of its copy names, with the
// source's very bytes (the copy of an interrupted run, or of an earlier run into the same folder) is
// taken as the copy and none is made again. Never throws for file-system
// failures: a copy that cannot be made leaves the original where it is and says so.
KeptOriginal keep_original(const std::string& source, const std::string& planned_output, const std::string& reason,
                           const std::function<std::string(const std::string&, int)>& copy_name);

}  // namespace sidecar
