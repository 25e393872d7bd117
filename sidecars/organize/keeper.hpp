// Which copy of a duplicate group to keep, and why: the one a tidy library would hold. A copy whose
// folders carry its artist or album (Music/<artist>/<album>/) beats a flattened one (From phone/...),
// one with more tags beats a bare one, an original name beats "x (1)", a deeper folder a shallower one,
// then the oldest copy. Groups of look-alike files first keep the copy with the most detail.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/protocol.hpp"

namespace organize {

struct KeeperCandidate {
  std::string path;
  const sidecar::Json* probe = nullptr;  // the media header fact (probe_fact), when read
  std::int64_t mtime_ns = 0;
  std::uint64_t size = 0;
};

struct KeeperChoice {
  std::size_t index = 0;
  std::string reason;  // a sentence for the row, e.g. "Kept: in the folders of its artist or album."
};

// The copy to keep of byte-identical files (`by_detail` false) or of look-alike ones (`by_detail`
// true: the highest bit rate or the most pixels first, then the largest file).
KeeperChoice choose_keeper(const std::vector<KeeperCandidate>& copies, bool by_detail);

}  // namespace organize
