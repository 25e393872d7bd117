// Work a sidecar does inside its own process on a user's file (decoding media with FFmpeg's libraries)
// has no process of its own to lose when a library fails on a hostile file: the whole engine ends. Each
// such piece of work is marked in a folder while it runs; marks left by an engine that ended are read
// by the next one, and their files are counted as suspect for good: their work goes to a child program
// from then on, where a crash costs that one file. So a file can end the engine once, never again.
#pragma once

#include <filesystem>
#include <mutex>
#include <set>
#include <string>

namespace sidecar {

class InProcessMarks {
 public:
  // Marks live in `folder` (made when missing); the suspects found so far in its "suspects" file.
  // Without a folder (empty path) nothing is marked and nothing is suspect.
  explicit InProcessMarks(std::filesystem::path folder);

  // Whether work on `path` was under way when an engine ended.
  bool suspect(const std::string& path);

  // Marks `path` as under way in the calling thread for its lifetime.
  class Mark {
   public:
    Mark(Mark&& other) noexcept : file_(std::move(other.file_)) { other.file_.clear(); }
    Mark(const Mark&) = delete;
    Mark& operator=(const Mark&) = delete;
    ~Mark();

   private:
    friend class InProcessMarks;
    explicit Mark(std::filesystem::path file) : file_(std::move(file)) {}
    std::filesystem::path file_;
  };
  Mark mark(const std::string& path);

 private:
  void load();  // once: the suspects kept, and the marks of engines that ended

  std::filesystem::path folder_;
  std::mutex mu_;
  bool loaded_ = false;
  std::set<std::string> suspects_;
};

}  // namespace sidecar
