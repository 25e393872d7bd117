/*
 * Records on disk which file each thread is working on, so that a later engine can tell what was
 * under way when one ended. mark() writes the path as it is into a file named after the process
 * and thread, and the Mark it returns unlinks that file. The first suspect() or mark() runs load()
 * under the mutex, which turns marks whose writer is gone into suspects and keeps them, in
 * hexadecimal, in one file.
 */
#include "in_process_marks.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include "app_data.hpp"

namespace sidecar {

namespace fs = std::filesystem;

namespace {

// Paths are kept one a line in hexadecimal: a name may hold any byte but the zero byte.
std::string hex_of(const std::string& text) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() * 2);
  // Unsigned, since a byte above 127 could otherwise be a negative index. "/" is 47: 47 >> 4 is 2
  // and 47 & 15 is 15, giving "2f".
  for (unsigned char c : text) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// On false, `out` may hold an earlier value or half a path, so load() uses it only on true.
bool text_of_hex(const std::string& hex, std::string& out) {
  if (hex.size() % 2 != 0) return false;
  out.clear();
  auto value = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int hi = value(hex[i]), lo = value(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi << 4 | lo);
  }
  return true;
}

std::string read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The engine that wrote a mark ("<pid>-<thread>"): still running, or gone.
bool writer_alive(const std::string& name) {
  char* end = nullptr;
  const long pid = std::strtol(name.c_str(), &end, 10);
  // "812-815" gives pid 812. Zero and negative numbers stop here because kill() takes them for
  // process groups.
  if (end == name.c_str() || *end != '-' || pid <= 0) return false;
  // Signal 0 only asks whether the process exists; EPERM means it does, under another user.
  return pid == ::getpid() || ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

}  // namespace

InProcessMarks::InProcessMarks(fs::path folder) : folder_(std::move(folder)) {}

void InProcessMarks::load() {
  if (loaded_ || folder_.empty()) return;
  loaded_ = true;
  std::error_code ec;
  fs::create_directories(folder_, ec);
  std::istringstream kept(read_text(folder_ / "suspects"));
  std::string line, path;
  while (std::getline(kept, line))
    if (text_of_hex(line, path) && !path.empty()) suspects_.insert(path);
  // The marks of engines that ended without taking them back.
  std::string added;
  for (fs::directory_iterator it(folder_, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // The suspects file has no leading number, so writer_alive() would call its writer gone and
    // the loop would remove it.
    if (name == "suspects" || name.rfind("suspects.", 0) == 0 || writer_alive(name)) continue;
    const std::string marked = read_text(it->path());
    if (!marked.empty() && suspects_.insert(marked).second) added += hex_of(marked) + "\n";
    // A failed removal does not end the loop: increment() sets `ec` anew before it is tested.
    fs::remove(it->path(), ec);
  }
  if (!added.empty()) {
    std::string all;
    for (const auto& s : suspects_) all += hex_of(s) + "\n";
    write_file_durably(folder_ / "suspects", all);
  }
}

bool InProcessMarks::suspect(const std::string& path) {
  std::lock_guard lock(mu_);
  load();
  return suspects_.count(path) != 0;
}

InProcessMarks::Mark InProcessMarks::mark(const std::string& path) {
  {
    std::lock_guard lock(mu_);
    load();
  }
  if (folder_.empty()) return Mark({});
  // One mark a thread: written over for each file it works on, and taken back when the work ends.
  fs::path file = folder_ / (std::to_string(::getpid()) + "-" + std::to_string(::gettid()));
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Mark({});
  const bool whole = write_all(fd, path.data(), path.size()) == 0;
  ::close(fd);
  // A path cut short would later be read as the name of some other file.
  if (!whole) {
    ::unlink(file.c_str());
    return Mark({});
  }
  return Mark(std::move(file));
}

InProcessMarks::Mark::~Mark() {
  // Marks held together in one thread share this file, so the first to end takes it away for all
  // of them.
  if (!file_.empty()) ::unlink(file_.c_str());
}

}  // namespace sidecar
