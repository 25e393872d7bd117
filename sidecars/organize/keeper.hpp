// Which copy of a group of identical files to keep, and why: the one a tidy library would hold. The one
// rule of the whole product: Clean Up's duplicates, the catalog's groups and Save files' "one copy of
// identical files" all ask it. The file itself beats a symbolic link to it, an original name beats
// "x (1)" or "x copy", a copy whose folders carry its artist or album (Music/<artist>/<album>/) beats
// a flattened one, a copy in an organised folder beats a loose one (directly in its source, as on a
// removable drive's root, or below a folder such as "From phone" or "Odd"), one with more tags beats
// a bare one, then the oldest copy, the one in the fewest folders and the shortest path. Groups of
// look-alike files first keep the copy with the most detail (see choose_keeper).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/protocol.hpp"

namespace organize {

struct KeeperCandidate {
  std::string path;
  const sidecar::Json* probe = nullptr;  // the media header fact (probe_fact), when read
  std::int64_t mtime_ns = 0;
  std::uint64_t size = 0;
  // The source folder the copy was found in; empty when `path` is relative to its source already.
  std::string root;
  bool link = false;  // a symbolic link to the file, not the file itself
};

// The facts the keeper rule weighs of one file, gathered here by every caller (Clean Up, the catalog's
// groups, Save files), so that each chooses the same copy of the same files: its name as listed
// (absolute, or relative to `root`), its source, size and modification time, its media header (for the
// tags that name its artist and album, and for its detail), and whether the name is a symbolic link
// (looked at when not known). The header is the caller's (kept alive while the candidate is used).
KeeperCandidate keeper_candidate(std::string path, std::string root, std::uint64_t size, std::int64_t mtime_ns,
                                 const sidecar::Json* header, std::optional<bool> link = std::nullopt);

// Whether the keeper rule weighs the media header of a file of this name: audio and video, whose
// tags name their artist and album.
bool keeper_reads_header(const std::string& path);
// The media header of such a file as the keeper rule weighs it: the header fact the catalog keeps of
// it (probe_fact), or {error} when it cannot be read.
sidecar::Json keeper_header(const std::string& path, const sidecar::CancelToken* cancel);

struct KeeperChoice {
  std::size_t index = 0;
  std::string reason;  // a sentence for the row, e.g. "Kept: in the folders of its artist or album."
};

// The copy to keep of byte-identical files (`by_detail` false) or of look-alike ones (`by_detail`
// true). Of look-alike pictures and videos, the one with the most pixels, then the largest file (sizes
// a few hundredths apart, as added tags make them, are the same), then as of identical files. Of
// look-alike sounds, a lossless copy before a lossy one; then as of identical files, with the higher
// bit rate of one codec before the tags: a lossy copy's bit rate says nothing next to another codec's,
// and a transcode at a higher rate holds no more than its source, so the organised original wins.
KeeperChoice choose_keeper(const std::vector<KeeperCandidate>& copies, bool by_detail);

// Another name of a listed file (a hard link's other name, or a symbolic link to it), listed beside its
// group as a link and never as a copy to remove: {"path", "sizeBytes", "linkKind" ("hard link" or
// "symbolic link"), "linkOf" (the file's listed name)}.
sidecar::Json link_entry(const std::string& path, const std::string& file, std::uint64_t size);

}  // namespace organize
