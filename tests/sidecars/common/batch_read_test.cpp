// Reading the ends of many files in batches: through the kernel's submission ring and one call at a
// time, the same bytes and the same failures (a file gone, a folder, a file shorter than asked), over
// several folders and more files than one submission carries.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <fstream>
#include <string>
#include <vector>

#include "common/batch_read.hpp"
#include "support/temp_dir.hpp"

namespace batch_read_test {

namespace fs = std::filesystem;

struct Case {
  std::string name;
  std::size_t size;           // bytes written (npos: nothing there; npos - 1: a folder)
  std::uint32_t first, second;
  std::uint64_t second_at;
};

std::string content(std::size_t size, std::size_t seed) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 31 + seed * 7 + i / 253);
  return bytes;
}

// Reads every case (opened within its folder, or by its whole path) and returns what each gave: its
// bytes, or "unread"; `by_ring`: how many the ring read.
std::vector<std::string> read_all(const fs::path& root, const std::vector<Case>& cases, std::size_t* by_ring = nullptr) {
  std::vector<int> folders;
  std::vector<std::string> names, buffers(cases.size());
  std::vector<sidecar::PieceRead> batch(cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    buffers[i].assign(c.first + c.second, '\0');
    batch[i].to = buffers[i].data();
    batch[i].first = c.first;
    batch[i].second = c.second;
    batch[i].second_at = c.second_at;
  }
  // Every third file by its whole path, the rest by their names within their folder.
  std::vector<std::string> paths(cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const fs::path path = root / cases[i].name;
    if (i % 3 == 0) {
      paths[i] = path.string();
      batch[i].dir_fd = AT_FDCWD;
    } else {
      paths[i] = path.filename().string();
      folders.push_back(::open(path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
      batch[i].dir_fd = folders.back();
    }
    batch[i].name = paths[i].c_str();
  }
  const std::size_t ring_read = sidecar::read_pieces(batch);
  if (by_ring) *by_ring = ring_read;
  for (int fd : folders) ::close(fd);
  std::vector<std::string> got;
  for (std::size_t i = 0; i < cases.size(); ++i) got.push_back(batch[i].ok ? buffers[i] : "unread");
  return got;
}

TEST(BatchRead, TheRingAndOneCallAtATimeReadTheSameBytesAndFailTheSameFiles) {
  test_support::TempDir dir("batch-read");
  ASSERT_TRUE(dir.ok());
  const fs::path root = dir.path();
  constexpr std::size_t kGone = std::string::npos, kFolder = std::string::npos - 1;
  std::vector<Case> cases = {
      {"a/empty", 0, 0, 0, 0},
      {"a/one", 1, 1, 0, 0},
      {"a/edge", 4096, 4096, 0, 0},
      {"a/two-edges", 8192, 8192, 0, 0},
      {"b/ends", 8193, 4096, 4096, 4097},
      {"b/long ends", 100000, 4096, 4096, 95904},
      {"b/shorter than asked", 100, 4096, 0, 0},
      {"b/second past the end", 5000, 4096, 4096, 4096},
      {"c/gone", kGone, 10, 0, 0},
      {"c/a folder", kFolder, 10, 0, 0},
      {"c/\xff name not UTF-8", 300, 300, 0, 0},
  };
  // More than a submission carries, spread over the folders, so that batches follow each other and a
  // file's slot serves another file next.
  for (std::size_t i = 0; i < 2 * sidecar::kPieceBatch + 5; ++i)
    cases.push_back({std::string(1, static_cast<char>('d' + i % 3)) + "/f" + std::to_string(i), 9000 + i, 4096, 4096, 9000 + i - 4096});
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const fs::path path = root / cases[i].name;
    fs::create_directories(path.parent_path());
    if (cases[i].size == kFolder) fs::create_directories(path);
    else if (cases[i].size != kGone) std::ofstream(path, std::ios::binary) << content(cases[i].size, i);
  }
  std::vector<std::string> expected;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const bool whole = c.size != kGone && c.size != kFolder && c.first <= c.size && (c.second == 0 || c.second_at + c.second <= c.size);
    const std::string bytes = whole ? content(c.size, i) : "";
    expected.push_back(whole ? bytes.substr(0, c.first) + bytes.substr(c.second_at, c.second) : "unread");
  }

  const auto open_descriptors = [] { return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()); };
  const bool before = sidecar::use_read_ring(true);
  read_all(root, cases);  // the thread's ring is made
  const auto descriptors = open_descriptors();
  std::size_t by_ring = 0;
  const auto ring = read_all(root, cases, &by_ring);
  EXPECT_EQ(open_descriptors(), descriptors) << "every file read is closed";
  // Where the kernel has the ring, it read every file that can be read (the others, one call at a time,
  // failed again); elsewhere everything was read one call at a time.
  const auto readable = static_cast<std::size_t>(std::count_if(expected.begin(), expected.end(), [](const std::string& e) { return e != "unread"; }));
  if (by_ring == 0) std::printf("batch reads: this kernel gives no submission ring; read one call at a time\n");
  else EXPECT_EQ(by_ring, readable);
  sidecar::use_read_ring(false);
  const auto plain = read_all(root, cases, &by_ring);
  EXPECT_EQ(by_ring, 0u);
  sidecar::use_read_ring(before);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(ring[i], expected[i]) << "ring: " << cases[i].name;
    EXPECT_EQ(plain[i], expected[i]) << "one call at a time: " << cases[i].name;
  }
}

}  // namespace batch_read_test
