/*
 * Turns one finished item into a CSV line and appends it to logs.csv, and to error.csv as well
 * when its status is "failed". log_item finds the module's folder, append_run_log builds the line,
 * and append_line writes it to a descriptor from open_locked. The flock taken there is held across
 * the size check, the header decision and the write, so engines sharing a file don't mix their
 * lines.
 */
#include "run_log.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>

#include "app_data.hpp"

namespace sidecar {

namespace {

// Counted in bytes and applied before csv_field, so a cut can't remove the closing quote; the
// quoting may take the written field past this length.
constexpr std::size_t kFieldLimit = 4096;
constexpr const char* kHeader = "time,run,input,output,status,detail,durationMs\n";

std::string clipped(const std::string& text) {
  return text.size() > kFieldLimit ? text.substr(0, kFieldLimit) : text;
}

std::string utc_now() {
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                tm.tm_min, tm.tm_sec, static_cast<int>(ms));
  return buf;
}

// Opens `path` for appending with its lock held, the file still the one under that name (a writer
// that rotated it meanwhile made a new one); -1 on failure.
int open_locked(const std::filesystem::path& path) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    // O_NOFOLLOW makes the open fail when the name is a symbolic link, and the line is then
    // dropped.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return -1;
    if (::flock(fd, LOCK_EX) != 0) {
      ::close(fd);
      return -1;
    }
    struct stat held {}, named {};
    // Another writer may rename the file between our open and our lock. The lock would then be on
    // the old file, so inode and device are compared with what the name points to now, and a
    // mismatch opens it again.
    if (::fstat(fd, &held) == 0 && ::stat(path.c_str(), &named) == 0 && held.st_ino == named.st_ino && held.st_dev == named.st_dev)
      return fd;
    ::close(fd);
  }
  return -1;
}

void append_line(const std::filesystem::path& path, const std::string& line, std::uintmax_t limit) {
  int fd = open_locked(path);
  if (fd < 0) return;
  struct stat st {};
  // With a limit of 100, a file of 90 bytes and a line of 20 rotate (110), while 80 and 20 stay
  // (100). An empty file isn't rotated, so a line longer than the limit is still written.
  if (::fstat(fd, &st) == 0 && st.st_size > 0 && static_cast<std::uintmax_t>(st.st_size) + line.size() > limit) {
    // Rotated under the lock: the writers waiting for it find a new file under the name.
    std::filesystem::path old = path;
    // logs.csv becomes logs.1.csv, and the rename replaces an earlier file of that name.
    old.replace_extension(".1.csv");
    if (::rename(path.c_str(), old.c_str()) == 0) {
      ::close(fd);
      // Another writer may already have started the new file, so its size is read again before the
      // header is decided on.
      fd = open_locked(path);
      if (fd < 0) return;
      st = {};
      ::fstat(fd, &st);
    }
  }
  // The lock is still held here, so two writers can't both find the file empty and each write a
  // header.
  std::string text = st.st_size == 0 ? std::string(kHeader) + line : line;
  write_all(fd, text.data(), text.size());
  ::close(fd);
}

}  // namespace

std::string csv_field(const std::string& text) {
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string out = "\"";
  for (char c : text) {
    // The text a"b becomes "a""b" with its outer quotes.
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

std::optional<std::filesystem::path> module_logs_dir(const std::string& module) {
  auto root = app_data_dir();
  if (!root) return std::nullopt;
  return *root / module / "logs";
}

void append_run_log(const std::filesystem::path& dir, const LogLine& l, std::uintmax_t limit) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  std::string line = csv_field(utc_now()) + "," + csv_field(clipped(l.run)) + "," + csv_field(clipped(l.input)) + "," +
                     csv_field(clipped(l.output)) + "," + csv_field(clipped(l.status)) + "," + csv_field(clipped(l.detail)) + "," +
                     std::to_string(l.duration_ms) + "\n";
  append_line(dir / "logs.csv", line, limit);
  if (l.status == "failed") append_line(dir / "error.csv", line, limit);
}

void log_item(const std::string& module, const LogLine& line) {
  if (auto dir = module_logs_dir(module)) append_run_log(*dir, line);
}

}  // namespace sidecar
