// The detector scan: walks the chosen folders into the catalog, then reads what each switched-on
// detector needs (media headers, content hashes, loudness and edge silence), keeping every result in
// the catalog so that a rescan or a continued scan reads only files that changed, and answers the
// findings: byte-identical duplicate clusters, junk, loudness, edge silence and metadata proposals.
#pragma once

#include <string>

#include "common/protocol.hpp"
#include "organize/media_fact.hpp"

namespace organize {

class Catalog;

// "audio", "image", "video", "document", "archive" or "other", by the file's extension, or by its first
// bytes where the extension is one other files share (a ".ts" recording is video, a ".ts" program
// source is not).
std::string file_kind(const std::string& path);


// The scan_folder command.
sidecar::Json scan_folder(const sidecar::Json& payload, Catalog& catalog, sidecar::CommandContext& ctx);

// Whether a file is one the system keeps in a folder for itself (Thumbs.db, desktop.ini, .DS_Store, ...):
// such files are junk to a library and are never renamed.
bool is_system_file(const std::string& path);

// Whether a file's name marks it as a copy of another ("x (2)", "x - Copy", "Copy of x").
bool looks_like_copy(const std::string& path);

// Metadata proposals for one audio file from its tags (lower-case field names) and its name, as the
// answer's text of them; empty when there is nothing to propose.
std::string metadata_proposal(const std::string& path, const sidecar::Json& tags);

}  // namespace organize
