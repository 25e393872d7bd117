// The bulk tag operations of a change set, templates filled from tags, and the file names made
// from them.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/protocol.hpp"
#include "common/tag_file.hpp"

namespace audio::tags {

// The engine's tag code works on the tags of a file as the engines share them.
using namespace sidecar::tags;

struct TagOp {
  std::string kind;  // set, clear, append, replace, case, trim, collapseSpaces, autoNumber, fromTemplate
  std::string field;
  std::string value, separator;             // set, append
  std::string pattern, replacement;         // replace
  bool regex = false, case_insensitive = false;
  std::string mode;                         // case: upper, lower, title, sentence
  std::int64_t start = 1, pad_to = 0;       // autoNumber
  std::string group_by = "album";           // autoNumber: album or none
  std::string templ;                        // fromTemplate
};

// Reads the `ops` list of a payload; refuses an unknown kind, a missing field or a pattern that
// does not compile, naming the operation.
std::vector<TagOp> parse_ops(const sidecar::Json& ops);

// One file as the operations see it.
struct OpTarget {
  std::string path;
  TagValues* values;  // edited in place
};

// Runs the operations in order over the files (in the order the user sees them). A field that an
// operation sets to an empty text is removed. A cancel through `cancel` stops the work between two
// matches of a pattern (the values are then partly edited: the caller drops them).
void apply_ops(const std::vector<TagOp>& ops, std::vector<OpTarget>& files, const sidecar::CancelToken* cancel = nullptr);

// Fills a template: {field}, {field:0N} (a number padded to N digits), {filename} (the file's name
// without its extension), {path[N]} (the N-th folder above the file, 0 being its own). Unknown
// fields give an empty text; a brace without a closing one stays as written.
std::string fill_template(const std::string& templ, const std::string& path, const TagValues& values,
                          bool for_file_name = false);

// A file-name part made safe: path separators, a drive prefix's colon and control characters
// become "_", surrounding spaces and dots go, and "." / ".." become empty.
std::string safe_name_part(const std::string& text);

std::string letter_case(const std::string& text, const std::string& mode);

}  // namespace audio::tags
