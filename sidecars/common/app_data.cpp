#include "app_data.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <cctype>
#include <cstdlib>
#include <string>

namespace sidecar {

std::optional<std::filesystem::path> app_data_dir() {
  std::filesystem::path root;
  const char* xdg = std::getenv("XDG_DATA_HOME");
  const char* home = std::getenv("HOME");
  if (xdg != nullptr && xdg[0] == '/') root = xdg;
  else if (home != nullptr && home[0] == '/') root = std::filesystem::path(home) / ".local" / "share";
  else return std::nullopt;
  const char* ns = std::getenv("VORN_APP_DATA_NAMESPACE");
  std::string name = ns != nullptr && ns[0] != '\0' ? ns : "Vorn-Suite";
  if (name.find('/') != std::string::npos || name == "." || name == "..") name = "Vorn-Suite";
  for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return root / name;
}

std::optional<std::string> write_file_durably(const std::filesystem::path& path, const std::string& text) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  std::filesystem::path temp = path.parent_path() / ("." + path.filename().string() + ".new-" + std::to_string(::getpid()));
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::string(std::strerror(errno));
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::string why = std::strerror(n < 0 ? errno : EIO);
      ::close(fd);
      ::unlink(temp.c_str());
      return why;
    }
    done += static_cast<std::size_t>(n);
  }
  bool synced = ::fsync(fd) == 0;
  int e = errno;
  ::close(fd);
  if (!synced || ::rename(temp.c_str(), path.c_str()) != 0) {
    if (synced) e = errno;
    ::unlink(temp.c_str());
    return std::string(std::strerror(e));
  }
  int dir = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return std::nullopt;
}

}  // namespace sidecar
