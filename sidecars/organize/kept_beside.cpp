#include "organize/kept_beside.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <vector>

#include "common/protocol.hpp"

namespace organize {

namespace {

constexpr std::string_view kStubPrefix = "kept-beside:";

std::string stub_of(std::uint64_t length, XXH64_hash_t hash) {
  char text[64];
  std::snprintf(text, sizeof text, "%" PRIu64 ":%016" PRIx64, length, static_cast<std::uint64_t>(hash));
  return std::string(kStubPrefix) + text;
}

// A name of its own for each writer, in this process and any other on the same catalog.
std::filesystem::path temporary_beside(const std::filesystem::path& file) {
  static std::atomic<std::uint64_t> writers{0};
  return file.string() + ".writing-" + std::to_string(::getpid()) + "-" + std::to_string(++writers);
}

}  // namespace

KeptBesideWriter::KeptBesideWriter(std::filesystem::path file)
    : file_(std::move(file)),
      temporary_(temporary_beside(file_)),
      out_(::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600)),
      hash_(XXH3_createState()) {
  XXH3_64bits_reset(hash_);
  if (!out_.valid())
    throw sidecar::CommandError{"Could not write " + temporary_.string() + ": " + std::strerror(errno)};
}

KeptBesideWriter::~KeptBesideWriter() {
  XXH3_freeState(hash_);
  if (out_.valid()) {
    out_.reset();
    ::unlink(temporary_.c_str());
  }
}

void KeptBesideWriter::write(std::string_view bytes) {
  XXH3_64bits_update(hash_, bytes.data(), bytes.size());
  length_ += bytes.size();
  while (!bytes.empty()) {
    const ssize_t n = ::write(out_.get(), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw sidecar::CommandError{"Could not write " + temporary_.string() + ": " + std::strerror(errno)};
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string KeptBesideWriter::finish() {
  if (const int error = out_.close_checked(); error != 0)
    throw sidecar::CommandError{"Could not write " + temporary_.string() + ": " + std::strerror(error)};
  if (::rename(temporary_.c_str(), file_.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary_.c_str());
    throw sidecar::CommandError{"Could not put " + file_.string() + " in place: " + std::strerror(error)};
  }
  return stub_of(length_, XXH3_64bits_digest(hash_));
}

bool is_kept_beside_stub(std::string_view value) { return value.substr(0, kStubPrefix.size()) == kStubPrefix; }

KeptBeside::~KeptBeside() {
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
  if (length == 0) return std::make_shared<KeptBeside>(nullptr, 0);
  // Mapped with every page at once: a copy read into new memory took several times as long.
  void* data = ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE | MAP_POPULATE, in.get(), 0);
  if (data == MAP_FAILED) return nullptr;
  auto value = std::make_shared<KeptBeside>(static_cast<const char*>(data), length);
  if (stub_of(length, XXH3_64bits(data, length)) != stub) return nullptr;
  return value;
}

}  // namespace organize
