/*
 * Downloads a file into a temporary neighbour of its target, hashing the bytes as they arrive, and
 * renames it into place once the hash equals the pin. The address and the pin are checked before
 * anything touches the disk. Until the rename, each failure throws and a guard object removes the
 * temporary file. The transfer itself is passed in as a function, and the one built here fetches
 * over HTTPS with a size cap.
 */
#include "pinned_download.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <random>

#include "app_data.hpp"
#include "host/https_client.hpp"
#include "host/text.hpp"

namespace sidecar {

namespace fs = std::filesystem;

namespace {

bool is_https(const std::string& url) {
  static const std::string scheme = "https://";
  // Something must follow the 8 characters of the scheme, which also makes the host character read
  // below exist.
  if (url.size() <= scheme.size()) return false;
  for (std::size_t i = 0; i < scheme.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return false;
  // Spaces, control characters and DEL are refused anywhere in the address.
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7F) return false;
  char host_start = url[scheme.size()];
  return host_start != '/' && host_start != '?' && host_start != '#';
}

bool is_pin(const std::string& pin) {
  if (pin.size() != 64) return false;
  for (unsigned char c : pin)
    if (!std::isxdigit(c)) return false;
  return true;
}

std::string lower_hex(const unsigned char* bytes, unsigned n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  // High half first: the byte 0xA7 gives 10 and 7, written "a7".
  for (unsigned i = 0; i < n; ++i) out += {digits[bytes[i] >> 4], digits[bytes[i] & 15]};
  return out;
}

}  // namespace

void install_pinned_download(const PinnedSource& source, const fs::path& target, const Fetch& fetch, const CancelToken* cancel) {
  if (!is_https(source.url))
    throw CommandError{"The download address must be an https:// address; " + (source.url.empty() ? std::string("none is set") : "\"" + source.url + "\" is not one") + ". Nothing was downloaded."};
  if (!is_pin(source.sha256))
    throw CommandError{"The download has no valid pinned SHA-256 (64 hexadecimal digits); nothing was downloaded."};
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) throw CommandError{"Could not create " + target.parent_path().string() + ": " + ec.message()};

  std::random_device rd;
  // In the target's own folder, so the rename stays within one file system and replaces the target
  // in a single step.
  fs::path temp = target.parent_path() / ("." + target.filename().string() + ".download-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
  // O_EXCL fails if the name already exists, so another download's file is never written into.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) throw CommandError{"Could not write into " + target.parent_path().string() + ": " + std::strerror(errno) + "."};
  // Runs on every way out, exceptions included: closes the descriptor if still open and deletes
  // the file unless it was installed.
  struct Temp {
    fs::path path;
    int fd;
    bool keep = false;
    ~Temp() {
      if (fd >= 0) ::close(fd);
      std::error_code e;
      if (!keep) fs::remove(path, e);
    }
  } guard{temp, fd};

  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> sha(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr);
  std::string write_error;
  auto sink = [&](const char* data, std::size_t n) {
    EVP_DigestUpdate(sha.get(), data, n);
    if (int err = write_all(fd, data, n)) {
      write_error = std::strerror(err);
      return false;
    }
    return true;
  };
  std::optional<std::string> failure = fetch(source.url, sink, cancel);
  // The order of these checks picks the message: a cancel or a failed write also makes the fetch
  // stop early, and its own failure would hide the real cause. A cancel that arrives after the
  // last byte still prevents the install.
  if (cancel && cancel->cancelled()) throw CommandError{"Cancelled; nothing was installed."};
  if (!write_error.empty()) throw CommandError{"The download could not be saved: " + write_error + ". Nothing was installed."};
  if (failure) throw CommandError{*failure + " Nothing was installed."};

  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(sha.get(), digest, &len);
  std::string got = lower_hex(digest, len), want = source.sha256;
  // The pin may be written in capitals, while the computed digest is in lower case.
  want = host::ascii_lower(want);
  if (got != want)
    throw CommandError{"The downloaded file does not match its pinned SHA-256 (expected " + want + ", got " + got + "); it was not installed."};
  // Flushed before the rename, so that a crash cannot leave the target's name on contents that
  // never reached the disk.
  if (::fsync(fd) != 0) throw CommandError{std::string("The download could not be saved: ") + std::strerror(errno) + ". Nothing was installed."};
  ::close(guard.fd);
  // Keeps the guard from closing the same number again, which another thread may have been given
  // since.
  guard.fd = -1;
  fs::rename(temp, target, ec);
  if (ec) throw CommandError{"Could not install " + target.string() + ": " + ec.message()};
  guard.keep = true;
  sync_folder(target.parent_path());
}

Fetch https_fetch(std::size_t max_bytes) {
  return [max_bytes](const std::string& url, const DownloadSink& sink, const CancelToken* cancel) -> std::optional<std::string> {
    host::HttpsOptions o;
    o.max_bytes = max_bytes;
    o.user_agent = "VornSuite";
    o.on_data = [&](const char* data, std::size_t n) { return !(cancel && cancel->cancelled()) && sink(data, n); };
    auto reply = host::https_get(url, o);
    if (!reply.ok()) return reply.error() + ".";
    // Looked at once the transfer is over; whatever body an error reply delivered to the sink is
    // refused by the sentence returned here.
    if (reply.value().status < 200 || reply.value().status >= 300)
      return "The download from " + url + " failed with HTTP status " + std::to_string(reply.value().status) + ".";
    return std::nullopt;
  };
}

}  // namespace sidecar
