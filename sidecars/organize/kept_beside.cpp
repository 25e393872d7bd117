/*
 * Streams a large value into a pending file while hashing it, and later maps that file back only
 * if its length and XXH3 hash still give the same stub. A writer takes its write() calls in order,
 * then one finish(), whose stub the caller must keep to read the value again. Both directions
 * build the stub with one helper.
 */
#include "organize/kept_beside.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "common/app_data.hpp"
#include "common/protocol.hpp"
#include "host/file_handle.hpp"

namespace organize {

namespace {

constexpr std::string_view kStubPrefix = "kept-beside:";

// Five bytes hashing to 0xab give "kept-beside:5:00000000000000ab"; readers compare this text
// exactly, so changing the format orphans stored stubs.
std::string stub_of(std::uint64_t length, XXH64_hash_t hash) {
  char text[64];
  std::snprintf(text, sizeof text, "%" PRIu64 ":%016" PRIx64, length, static_cast<std::uint64_t>(hash));
  return std::string(kStubPrefix) + text;
}

}  // namespace

KeptBesideWriter::KeptBesideWriter(std::filesystem::path file) : out_(std::move(file), 0600), hash_(XXH3_createState()) {
  XXH3_64bits_reset(hash_);
}

KeptBesideWriter::~KeptBesideWriter() { XXH3_freeState(hash_); }

void KeptBesideWriter::write(std::string_view bytes) {
  // Hash and length advance before the write, so a writer that threw must not be finished.
  XXH3_64bits_update(hash_, bytes.data(), bytes.size());
  length_ += bytes.size();
  if (const int error = sidecar::write_all(out_.fd(), bytes.data(), bytes.size()); error != 0)
    throw sidecar::CommandError{"Could not write " + out_.temp().string() + ": " + std::strerror(error)};
}

std::string KeptBesideWriter::finish() {
  // Committing first means no stub is returned for a file that did not get into place.
  if (auto why = out_.commit(true)) throw sidecar::CommandError{"Could not put " + out_.final_path().string() + " in place: " + *why};
  return stub_of(length_, XXH3_64bits_digest(hash_));
}

bool is_kept_beside_stub(std::string_view value) { return value.substr(0, kStubPrefix.size()) == kStubPrefix; }

KeptBeside::~KeptBeside() {
  // An empty value has no mapping to release.
  if (size_ > 0) ::munmap(const_cast<char*>(data_), size_);
}

std::shared_ptr<const KeptBeside> read_kept_beside(const std::filesystem::path& file, std::string_view stub) {
  if (!is_kept_beside_stub(stub)) return nullptr;
  host::FileHandle in(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  struct stat st{};
  if (!in.valid() || ::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  // The stub names the length: a file of another length is another value, not read at all.
  const auto length = static_cast<std::uint64_t>(st.st_size);
  const std::string_view named = stub.substr(kStubPrefix.size());
  if (named.substr(0, named.find(':')) != std::to_string(length)) return nullptr;
  // mmap refuses a zero length, so an empty value is checked without one.
  if (length == 0) return stub_of(0, XXH3_64bits(nullptr, 0)) == stub ? std::make_shared<KeptBeside>(nullptr, 0) : nullptr;
  // Mapped with every page at once: a copy read into new memory took several times as long.
  void* data = ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE | MAP_POPULATE, in.get(), 0);
  if (data == MAP_FAILED) return nullptr;
  // Owning the mapping before the hash check lets a mismatch unmap it on return.
  auto value = std::make_shared<KeptBeside>(static_cast<const char*>(data), length);
  if (stub_of(length, XXH3_64bits(data, length)) != stub) return nullptr;
  return value;
}

}  // namespace organize
