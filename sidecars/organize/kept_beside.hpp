// Large values the catalog keeps for an engine started later (the rows of the last whole walk, the
// last duplicate analysis's answer) lie in files beside it, not in its pages: read back in one call,
// where a value of megabytes on a chain of catalog pages took tens of milliseconds to follow. The
// catalog holds a short stub naming the file's length and hash, written in the transaction that
// stamps the value with the catalog's counts of changes. A file that is not the one its stub names
// (cut short by a crash, replaced by another engine, left from an older catalog) is not taken.
#pragma once

#include <xxhash.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/pending_output.hpp"

namespace organize {

// Writes a value under a temporary name beside `file` (a PendingOutput: made exclusively, and what a
// killed engine left of it removed later), piece by piece; finish() puts it in place.
class KeptBesideWriter {
 public:
  explicit KeptBesideWriter(std::filesystem::path file);
  ~KeptBesideWriter();
  KeptBesideWriter(const KeptBesideWriter&) = delete;
  KeptBesideWriter& operator=(const KeptBesideWriter&) = delete;
  void write(std::string_view bytes);
  // Renames the written file onto `file` and returns the stub the catalog keeps for it. Throws
  // CommandError when the file could not be written.
  std::string finish();

 private:
  sidecar::PendingOutput out_;
  XXH3_state_t* hash_;
  std::uint64_t length_ = 0;
};

// Whether a stored value is a stub (a value stored before files beside the catalog is not).
bool is_kept_beside_stub(std::string_view value);

// A value read back: the file mapped whole (its pages are the system's cache of it, not a copy).
class KeptBeside {
 public:
  KeptBeside(const char* data, std::size_t size) : data_(data), size_(size) {}
  ~KeptBeside();
  KeptBeside(const KeptBeside&) = delete;
  KeptBeside& operator=(const KeptBeside&) = delete;
  std::string_view bytes() const { return {data_, size_}; }

 private:
  const char* data_;
  std::size_t size_;
};

// The value of `file`, when it is the one `stub` names; nothing otherwise.
std::shared_ptr<const KeptBeside> read_kept_beside(const std::filesystem::path& file, std::string_view stub);

}  // namespace organize
