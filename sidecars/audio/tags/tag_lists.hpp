// Tag lists: the loaded rows of the tag editor written as CSV or JSON, and such a list read back as
// edits. A list read back names only files that exist, are audio files of the accepted kinds, and
// (for names relative to the list) lie inside the list's folder.
#pragma once

#include "common/protocol.hpp"

namespace audio::tags {

// {rows: [{inputFile, tags}], format: "csv"|"json", outputFile} -> {count, outputFile}
sidecar::Json export_tags(const sidecar::Json& payload);
// {inputFile, format} -> {rows: [{inputFile, tags}], warnings}
sidecar::Json import_tags(const sidecar::Json& payload);

}  // namespace audio::tags
