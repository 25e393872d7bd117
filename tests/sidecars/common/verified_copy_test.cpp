// The checked copy to several places: every copy read back equal before it takes its final name, a
// full or failing destination that leaves the others alone and no file under its final name, an existing
// file never replaced, a source changed while it is read, the source's dates kept, and no folder made
// where a destination's root has gone.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/verified_copy.hpp"
#include "support/temp_dir.hpp"

namespace verified_copy_test {

namespace fs = std::filesystem;
using test_support::TempDir;

// Missing parent folders are made first, so a test can name a nested path directly. An existing
// file is truncated, and the unnamed stream closes at the end of its statement, so the bytes are
// written out before the next step reads them.
void write_bytes(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// A file that cannot be opened reads as an empty string, so a missing copy shows up as a mismatch
// against non-empty bytes.
std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Names in a folder tree other than the finished files asked for (temporary leftovers).
std::size_t entries(const fs::path& dir) {
  std::size_t n = 0;
  // The directory iterator throws on a missing folder; this makes a destination that was never
  // created count as zero files.
  if (!fs::exists(dir)) return 0;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) ++n;
  return n;
}

std::string sample(std::size_t size) {
  std::string s(size, '\0');
  // Multiplying by 131 alone repeats every 256 bytes, which would make all 4096-byte blocks
  // identical. The i / 977 term shifts the pattern: byte 0 is 0, while byte 4096 is 4, so swapped
  // or repeated blocks change the content.
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131 + i / 977) & 0xff);
  return s;
}

TEST(VerifiedCopy, CopiesToEveryDestinationAndEachOutcomeStandsAlone) {
  TempDir dir("vcopy");
  std::string bytes = sample(3 * 4096 + 17);  // several blocks and a short one
  write_bytes(dir.path() / "src" / "a.jpg", bytes);
  write_bytes(dir.path() / "taken" / "x" / "a.jpg", "older");

  struct Case {
    const char* name;
    int fail_destination;  // -1: none
    int fail_errno;
  };
  // Each name also serves as the case's output folder, so no case meets another's finished files.
  // Only the "taken" destination is shared, and it must survive all of them.
  const Case cases[] = {{"all good", -1, 0}, {"second drive full", 1, ENOSPC}, {"first drive gone", 0, EIO}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path out = dir.path() / c.name;
    std::vector<std::string> dests = {(out / "one" / "x" / "a.jpg").string(), (out / "two" / "x" / "a.jpg").string(),
                                      (dir.path() / "taken" / "x" / "a.jpg").string()};
    sidecar::VerifiedCopyOptions o;
    o.block_size = 4096;
    std::vector<std::string> recorded(dests.size());
    o.on_temporary = [&](std::size_t i, const std::string& temp) { recorded[i] = temp; };
    // Counted afresh for each case. The && below raises it only for the failing destination, so in
    // "second drive full" index 1 writes once, then gets ENOSPC on its second call while the
    // others write normally.
    int calls = 0;
    o.write = [&](std::size_t i, int fd, const void* data, std::size_t size) -> ssize_t {
      // The failing destination takes its first block, then fails, like a drive that fills up.
      if (static_cast<int>(i) == c.fail_destination && ++calls > 1) {
        // The hook stands in for write(2), so it reports failure the same way, through errno and
        // -1; the code expected below follows from this value.
        errno = c.fail_errno;
        return -1;
      }
      return ::write(fd, data, size);
    };
    auto r = sidecar::verified_copy((dir.path() / "src" / "a.jpg").string(), dests, o);
    ASSERT_EQ(r.destinations.size(), 3u);
    EXPECT_EQ(r.bytes, bytes.size());
    EXPECT_EQ(r.hash, sidecar::read_back_hash((dir.path() / "src" / "a.jpg").string()));
    for (int i = 0; i < 2; ++i) {
      const auto& d = r.destinations[i];
      if (i == c.fail_destination) {
        EXPECT_FALSE(d.verified);
        EXPECT_EQ(d.code, c.fail_errno == ENOSPC ? "ENOSPC" : "EIO");
        EXPECT_FALSE(fs::exists(d.path));
        // Needed before the next check: an empty path does not exist either, so an unreported
        // temporary name would let that check pass without proving anything.
        EXPECT_FALSE(recorded[i].empty());
        EXPECT_FALSE(fs::exists(recorded[i])) << "the partial copy is removed";
      } else {
        EXPECT_TRUE(d.verified) << d.error;
        EXPECT_EQ(read_bytes(d.path), bytes);
        EXPECT_EQ(entries(fs::path(d.path).parent_path()), 1u) << "no temporary file stays";
      }
    }
    EXPECT_FALSE(r.destinations[2].verified);
    EXPECT_EQ(r.destinations[2].code, "EXISTS");
    EXPECT_EQ(read_bytes(dir.path() / "taken" / "x" / "a.jpg"), "older");
    // Holds even for "all good", because the third destination is refused in every case.
    EXPECT_FALSE(r.all_verified());
  }
  EXPECT_EQ(read_bytes(dir.path() / "src" / "a.jpg"), bytes) << "the source is never changed";
}

TEST(VerifiedCopy, CopiesKeepTheSourcesDatesAndNeverMakeTheirRoot) {
  TempDir dir("vcopy-root");
  fs::path src = dir.path() / "a.jpg";
  write_bytes(src, sample(10000));
  // utimensat takes the access time first and the modification time second. The odd nanoseconds
  // expose a copy that keeps whole seconds only.
  const struct timespec dated[2] = {{1586131200, 0}, {1586044800, 123456789}};  // read 6 April 2020, made the 5th
  ASSERT_EQ(::utimensat(AT_FDCWD, src.c_str(), dated, 0), 0);
  fs::path drive = dir.path() / "drive";
  fs::create_directories(drive);

  sidecar::VerifiedCopyOptions o;
  // The root exists already, but Music/Album does not: folders below a root may be made, the root
  // itself may not.
  o.roots = {drive.string()};
  auto r = sidecar::verified_copy(src.string(), {(drive / "Music" / "Album" / "a.jpg").string()}, o);
  ASSERT_TRUE(r.all_verified()) << r.destinations[0].error;
  struct stat st{};
  ASSERT_EQ(::stat((drive / "Music" / "Album" / "a.jpg").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, dated[1].tv_sec);
  EXPECT_EQ(st.st_mtim.tv_nsec, dated[1].tv_nsec);
  // Compared with the value set before the copy, since reading the source can move the source's
  // own access time on some mounts.
  EXPECT_EQ(st.st_atim.tv_sec, dated[0].tv_sec);

  // The drive is gone (renamed away), or its path now holds another folder the caller refuses.
  struct Case {
    const char* name;
    bool ready;
    const char* code;
  } cases[] = {{"gone", true, "ENOENT"}, {"refused", false, "UNAVAILABLE"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path root = dir.path() / c.name;
    // Only the refused root exists, so "gone" must fail on the missing folder although root_ready
    // agrees, and "refused" must fail although the folder is there.
    if (!c.ready) fs::create_directories(root);
    o.roots = {root.string()};
    o.root_ready = [&](std::size_t) { return c.ready; };
    auto gone = sidecar::verified_copy(src.string(), {(root / "Music" / "b.jpg").string()}, o);
    EXPECT_EQ(gone.destinations[0].code, c.code);
    EXPECT_FALSE(fs::exists(root / "Music")) << "no folder is made where the drive was";
    EXPECT_EQ(fs::exists(root), !c.ready);
  }
}

TEST(VerifiedCopy, EmptyFileAndMissingSource) {
  TempDir dir("vcopy-edge");
  write_bytes(dir.path() / "empty.txt", "");
  auto r = sidecar::verified_copy((dir.path() / "empty.txt").string(), {dir / "out/empty.txt"});
  EXPECT_TRUE(r.all_verified()) << r.destinations[0].error;
  EXPECT_TRUE(fs::exists(dir / "out/empty.txt"));
  // This is the digest of zero bytes: an empty source still yields a hash, unlike the missing
  // source below, whose hash stays empty.
  EXPECT_EQ(r.hash, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855") << "copies are checked by SHA-256";
  write_bytes(dir.path() / "abc.txt", "abc");
  EXPECT_EQ(sidecar::read_back_hash((dir.path() / "abc.txt").string()),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  auto gone = sidecar::verified_copy((dir.path() / "nope.txt").string(), {dir / "out/nope.txt", dir / "out2/nope.txt"});
  // Each destination gets its own outcome even when nothing could be read; without this count, an
  // empty list would pass the loop unchecked.
  ASSERT_EQ(gone.destinations.size(), 2u);
  for (const auto& d : gone.destinations) {
    EXPECT_EQ(d.code, "SOURCE_UNREADABLE");
    EXPECT_FALSE(fs::exists(d.path));
  }
  EXPECT_TRUE(gone.hash.empty());
}

TEST(VerifiedCopy, SourceChangedWhileReadFailsEveryCopy) {
  TempDir dir("vcopy-change");
  fs::path src = dir.path() / "movie.mp4";
  write_bytes(src, sample(64 * 1024));
  struct Case {
    const char* name;
    std::function<void()> change;
  };
  // The cases act on the same source in turn, so their changes add up: after the first it holds
  // 65540 bytes, and the second edits that longer file.
  const Case cases[] = {
      {"appended to", [&] { std::ofstream(src, std::ios::binary | std::ios::app) << "more"; }},
      {"rewritten in place, same size", [&] {
         // Opening for both reading and writing keeps the content, so the size stays the same.
         // Bytes 10 and 11 lie in the first block, which has been read by then, so the bytes
         // already copied cannot reveal the edit.
         std::fstream f(src, std::ios::binary | std::ios::in | std::ios::out);
         f.seekp(10);
         f << "XY";
       }},
      {"replaced under its name", [&] {
         write_bytes(dir.path() / "other.mp4", sample(64 * 1024));
         // The rename puts a different file under the name; a descriptor opened earlier still
         // refers to the old one.
         fs::rename(dir.path() / "other.mp4", src);
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sidecar::VerifiedCopyOptions o;
    o.block_size = 8192;
    bool changed = false;
    o.on_block = [&](std::uint64_t done) {
      // With 8192-byte blocks this is reached after two of them, well before the end of the
      // source. The flag keeps the change to one time; otherwise the append would repeat at each
      // later block.
      if (!changed && done >= 16384) {
        changed = true;
        c.change();
      }
    };
    fs::path out = dir.path() / ("out" + std::to_string(n++));
    auto r = sidecar::verified_copy(src.string(), {(out / "a.mp4").string(), (out / "b" / "a.mp4").string()}, o);
    // Without this, a hook that never fired would leave the source untouched and the failures
    // below would be misleading.
    ASSERT_TRUE(changed);
    for (const auto& d : r.destinations) {
      EXPECT_FALSE(d.verified);
      EXPECT_EQ(d.code, "SOURCE_CHANGED");
    }
    EXPECT_EQ(entries(out), 0u) << "nothing stays at the destinations";
  }
}

}  // namespace verified_copy_test
