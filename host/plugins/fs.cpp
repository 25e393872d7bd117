// The file-system plugin ("plugin:fs|..."): path status, folders, whole-file reads and text writes,
// files opened and read by resource id, and folder watches, every path checked against the fs scope.
#include "plugins/fs.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "host/acl.hpp"
#include "host/app.hpp"
#include "host/file_handle.hpp"
#include "host/glob.hpp"
#include "host/paths.hpp"
#include "host/runtime.hpp"
#include "host/text.hpp"
#include "src/page_scripts.hpp"

namespace host::plugins {

namespace stdfs = std::filesystem;

namespace {

// ---------------------------------------------------------------------------------------------------
// Texts


std::string show(const stdfs::path& p) { return utf8_lossy(p.native()); }


Error fail(const std::string& what, const stdfs::path& p, int err) {
  return make_error(what + " `" + show(p) + "`: " + os_error(err));
}

// ---------------------------------------------------------------------------------------------------
// Arguments

class Args {
 public:
  Args(const std::string& command, const Json& json) : command_(command), json_(json) {}

  Status check_object() const {
    if (!json_.is_object()) return make_error("invalid args for command `" + command_ + "`: expected an object of arguments");
    return {};
  }

  Error invalid(const std::string& key, const std::string& why) const {
    return make_error("invalid args `" + key + "` for command `" + command_ + "`: " + why);
  }

  const Json* find(const Json& in, const std::string& key) const {
    if (!in.is_object()) return nullptr;
    auto it = in.find(key);
    return it == in.end() || it->is_null() ? nullptr : &*it;
  }

  Result<std::string> string(const std::string& key) const {
    const Json* v = find(json_, key);
    if (!v) return invalid(key, "missing required key `" + key + "`");
    if (!v->is_string()) return invalid(key, "expected a string");
    return v->get<std::string>();
  }

  // The options object; an empty object when absent.
  Result<Json> options() const {
    const Json* v = find(json_, "options");
    if (!v) return Json::object();
    if (!v->is_object()) return invalid("options", "expected an object");
    return *v;
  }

  Result<std::optional<bool>> flag(const Json& options, const std::string& key) const {
    const Json* v = find(options, key);
    if (!v) return std::optional<bool>{};
    if (!v->is_boolean()) return invalid("options." + key, "expected a boolean");
    return std::optional<bool>{v->get<bool>()};
  }

  Result<std::optional<std::uint64_t>> unsigned_number(const Json& in, const std::string& key, const std::string& label,
                                                       std::uint64_t max) const {
    const Json* v = find(in, key);
    if (!v) return std::optional<std::uint64_t>{};
    if (v->is_number_unsigned() || (v->is_number_integer() && v->get<std::int64_t>() >= 0)) {
      auto n = v->get<std::uint64_t>();
      if (n > max) return invalid(label, "the number is too large");
      return std::optional<std::uint64_t>{n};
    }
    if (v->is_number_float()) {
      double d = v->get<double>();
      if (d >= 0 && d <= static_cast<double>(max) && d == static_cast<double>(static_cast<std::uint64_t>(d)))
        return std::optional<std::uint64_t>{static_cast<std::uint64_t>(d)};
    }
    return invalid(label, "expected a non-negative whole number");
  }

  const std::string& command() const { return command_; }
  const Json& json() const { return json_; }

 private:
  const std::string& command_;
  const Json& json_;
};

// ---------------------------------------------------------------------------------------------------
// Paths



// Resolves a path argument: a "file://" address is decoded; a relative path needs a base directory
// (it must not climb out of it with ".."); the result must be inside the scope.
Result<stdfs::path> resolve_path(const Args& args, const std::string& key, const Json& options,
                                 const std::string& base_key, const FsEnv& env) {
  auto text = args.string(key);
  if (!text) return Error{text.error()};
  std::string s = std::move(*text);
  if (s.rfind("file://", 0) == 0) {
    s = percent_decode(std::string_view(s).substr(7));
    if (s.rfind("localhost/", 0) == 0) s = s.substr(9);
  }
  if (s.empty()) return args.invalid(key, "the path is empty");
  if (s.find('\0') != std::string::npos) return args.invalid(key, "the path contains a NUL character");
  stdfs::path p(s);

  const Json* base = args.find(options, base_key);
  if (p.is_relative()) {
    if (!base) return args.invalid(key, "a relative path needs a base directory: " + utf8_lossy(s));
    for (const auto& part : p)
      if (part == "..")
        return make_error("cannot traverse directory, rewrite the path without the use of `../`: " + utf8_lossy(s));
    auto dir = parse_base_directory(*base);
    if (!dir) return args.invalid("options." + base_key, dir.error());
    auto root = base_directory_path(*dir, env.identifier);
    if (!root) return Error{root.error()};
    p = *root / p;
  }
  p = normal_path_form(p);
  if (!env.scope.admits(p)) return make_error("forbidden path: " + show(p));
  return p;
}

// ---------------------------------------------------------------------------------------------------
// Status

Json millis_or_null(const struct statx_timestamp& t, bool present) {
  if (!present) return nullptr;
  return static_cast<std::int64_t>(t.tv_sec) * 1000 + static_cast<std::int64_t>(t.tv_nsec / 1000000);
}

Result<Json> path_status(const stdfs::path& p, bool follow_links) {
  struct statx sx {};
  int flags = follow_links ? 0 : AT_SYMLINK_NOFOLLOW;
  if (::statx(AT_FDCWD, p.c_str(), flags, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0)
    return fail("failed to get information of path", p, errno);
  const unsigned mode = sx.stx_mode;
  Json j = Json::object();
  j["isFile"] = S_ISREG(mode);
  j["isDirectory"] = S_ISDIR(mode);
  j["isSymlink"] = S_ISLNK(mode);
  j["size"] = static_cast<std::uint64_t>(sx.stx_size);
  j["mtime"] = millis_or_null(sx.stx_mtime, sx.stx_mask & STATX_MTIME);
  j["atime"] = millis_or_null(sx.stx_atime, sx.stx_mask & STATX_ATIME);
  j["birthtime"] = millis_or_null(sx.stx_btime, sx.stx_mask & STATX_BTIME);
  j["readonly"] = (mode & 0222) == 0;
  j["fileAttributes"] = nullptr;
  j["dev"] = static_cast<std::uint64_t>(makedev(sx.stx_dev_major, sx.stx_dev_minor));
  j["ino"] = static_cast<std::uint64_t>(sx.stx_ino);
  j["mode"] = mode;
  j["nlink"] = sx.stx_nlink;
  j["uid"] = sx.stx_uid;
  j["gid"] = sx.stx_gid;
  j["rdev"] = static_cast<std::uint64_t>(makedev(sx.stx_rdev_major, sx.stx_rdev_minor));
  j["blksize"] = sx.stx_blksize;
  j["blocks"] = static_cast<std::uint64_t>(sx.stx_blocks);
  return j;
}

// ---------------------------------------------------------------------------------------------------
// Plain file work

using Fd = FileHandle;

// Reads up to `len` bytes, retrying short reads until the end of the file. Answers 0 or an errno.
int read_some(int fd, std::uint8_t* buffer, std::size_t len, std::size_t& done) {
  done = 0;
  while (done < len) {
    ssize_t n = ::read(fd, buffer + done, len - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

// Only regular files are read or opened: a FIFO would hold a pool thread until a writer comes, and a
// device such as /dev/zero never ends.
Error not_a_regular_file(const std::string& what, const stdfs::path& p) {
  return make_error(what + " `" + show(p) + "`: not a regular file");
}

// The whole content of a regular file, read into one buffer sized by the file (it grows only when
// the file grows while it is read).
Result<std::vector<std::uint8_t>> read_whole(const stdfs::path& p) {
  OpenResult opened = open_for_reading(p.native());
  if (!opened.handle.valid()) return fail("failed to open file at path", p, opened.error);
  const int fd = opened.handle.get();
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail("failed to read file at path", p, errno);
  if (S_ISDIR(st.st_mode)) return fail("failed to read file at path", p, EISDIR);
  if (!S_ISREG(st.st_mode)) return not_a_regular_file("failed to read file at path", p);
  std::vector<std::uint8_t> data(st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0);
  std::size_t done = 0;
  for (;;) {
    std::size_t n = 0;
    if (done == data.size()) {
      // Full as sized: a small read says whether the file grew, before the buffer does.
      std::uint8_t probe[65536];
      if (int err = read_some(fd, probe, sizeof probe, n); err != 0) return fail("failed to read file at path", p, err);
      if (n == 0) break;
      data.resize(std::max<std::size_t>(data.size() + data.size() / 2, done + 4 * sizeof probe));
      std::copy(probe, probe + n, data.begin() + static_cast<std::ptrdiff_t>(done));
      done += n;
      continue;
    }
    if (int err = read_some(fd, data.data() + done, data.size() - done, n); err != 0)
      return fail("failed to read file at path", p, err);
    done += n;
    if (done < data.size()) break;  // a short read is the end
  }
  data.resize(done);
  return data;
}

Status write_all(int fd, std::string_view data, const stdfs::path& p) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("failed to write file at path", p, errno);
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// An open file held by the page under a resource id.
class FsFile : public Resource {
 public:
  explicit FsFile(Fd fd) : fd_(std::move(fd)) {}
  std::string kind() const override { return "fs:file"; }
  std::mutex mu;  // one read at a time; the position is shared
  int fd() const { return fd_.get(); }

 private:
  Fd fd_;
};

constexpr std::uint64_t kMaxReadChunk = 64ull * 1024 * 1024;

// ---------------------------------------------------------------------------------------------------
// Commands

Result<Json> cmd_exists(const Args& a, const FsEnv& env) {
  auto o = a.options();
  if (!o) return Error{o.error()};
  auto p = resolve_path(a, "path", *o, "baseDir", env);
  if (!p) return Error{p.error()};
  struct stat st {};
  return Json(::stat(p->c_str(), &st) == 0);
}

Result<Json> cmd_stat(const Args& a, const FsEnv& env, bool follow) {
  auto o = a.options();
  if (!o) return Error{o.error()};
  auto p = resolve_path(a, "path", *o, "baseDir", env);
  if (!p) return Error{p.error()};
  return path_status(*p, follow);
}

// The permission bits a page may ask for a new file or folder: never set-user-ID, set-group-ID or
// sticky, whatever `mode` holds (the process's umask still applies).
mode_t page_mode(const std::optional<std::uint64_t>& mode, mode_t fallback) {
  return static_cast<mode_t>(mode.value_or(fallback) & 0777);
}

Result<Json> cmd_mkdir(const Args& a, const FsEnv& env) {
  auto o = a.options();
  if (!o) return Error{o.error()};
  auto recursive = a.flag(*o, "recursive");
  if (!recursive) return Error{recursive.error()};
  auto mode = a.unsigned_number(*o, "mode", "options.mode", 07777);
  if (!mode) return Error{mode.error()};
  auto p = resolve_path(a, "path", *o, "baseDir", env);
  if (!p) return Error{p.error()};
  const mode_t m = page_mode(*mode, 0777);
  if (!recursive->value_or(false)) {
    if (::mkdir(p->c_str(), m) != 0) return fail("failed to create directory", *p, errno);
    return Json(nullptr);
  }
  // Each missing folder from the top down; an existing folder on the way is fine, a file is not.
  stdfs::path at;
  for (const auto& part : *p) {
    at /= part;
    if (::mkdir(at.c_str(), m) == 0) continue;
    int err = errno;
    struct stat st {};
    if (err == EEXIST || err == EACCES || err == EROFS || err == EPERM) {
      if (::stat(at.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) continue;
        return fail("failed to create directory", *p, ENOTDIR);
      }
    }
    return fail("failed to create directory", *p, err);
  }
  return Json(nullptr);
}

Result<Json> cmd_read_dir(const Args& a, const FsEnv& env) {
  auto o = a.options();
  if (!o) return Error{o.error()};
  auto p = resolve_path(a, "path", *o, "baseDir", env);
  if (!p) return Error{p.error()};
  std::error_code ec;
  stdfs::directory_iterator it(*p, ec);
  if (ec) return fail("failed to read directory at path", *p, ec.value());
  Json out = Json::array();
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail("failed to read directory at path", *p, ec.value());
    // The entry's own kind: a link is reported as a link, not as what it points to.
    std::error_code sec;
    auto st = it->symlink_status(sec);
    Json e = Json::object();
    e["name"] = utf8_lossy(it->path().filename().native());
    e["isDirectory"] = !sec && stdfs::is_directory(st);
    e["isFile"] = !sec && stdfs::is_regular_file(st);
    e["isSymlink"] = !sec && stdfs::is_symlink(st);
    out.push_back(std::move(e));
  }
  if (ec) return fail("failed to read directory at path", *p, ec.value());
  return out;
}

Result<Json> cmd_read_file(const Args& a, const FsEnv& env, bool text) {
  auto o = a.options();
  if (!o) return Error{o.error()};
  auto p = resolve_path(a, "path", *o, "baseDir", env);
  if (!p) return Error{p.error()};
  auto data = read_whole(*p);
  if (!data) return Error{data.error()};
  // Bytes answer as bytes: the bridge hands them to the page as a binary body, not as numbers.
  if (!text) return Json::binary(std::move(*data));
  std::string_view view(reinterpret_cast<const char*>(data->data()), data->size());
  if (view.substr(0, 3) == "\xEF\xBB\xBF") view.remove_prefix(3);  // a byte-order mark is not text
  return Json(utf8_lossy(view));
}

Result<Json> cmd_write_text_file(const Args& a, const FsEnv& env) {
  auto o = a.options();
  if (!o) return Error{o.error()};
  auto append = a.flag(*o, "append");
  if (!append) return Error{append.error()};
  auto create = a.flag(*o, "create");
  if (!create) return Error{create.error()};
  auto create_new = a.flag(*o, "createNew");
  if (!create_new) return Error{create_new.error()};
  auto mode = a.unsigned_number(*o, "mode", "options.mode", 07777);
  if (!mode) return Error{mode.error()};

  std::string data;
  const Json* d = a.find(a.json(), "data");
  if (!d) return a.invalid("data", "missing required key `data`");
  if (d->is_string()) {
    data = d->get<std::string>();
  } else if (d->is_array()) {
    data.reserve(d->size());
    for (const auto& b : *d) {
      if (!b.is_number_integer() || b.get<std::int64_t>() < 0 || b.get<std::int64_t>() > 255)
        return a.invalid("data", "expected a string or a list of bytes");
      data.push_back(static_cast<char>(b.get<std::int64_t>()));
    }
  } else {
    return a.invalid("data", "expected a string");
  }

  auto p = resolve_path(a, "path", *o, "baseDir", env);
  if (!p) return Error{p.error()};
  int flags = O_WRONLY | O_CLOEXEC | (append->value_or(false) ? O_APPEND : O_TRUNC);
  if (create->value_or(true)) flags |= O_CREAT;
  if (create_new->value_or(false)) flags |= O_CREAT | O_EXCL;
  Fd fd(::open(p->c_str(), flags, page_mode(*mode, 0666)));
  if (!fd.valid()) return fail("failed to open file at path", *p, errno);
  if (auto st = write_all(fd.get(), data, *p); !st) return Error{st.error()};
  if (int err = fd.close_checked(); err != 0) return fail("failed to write file at path", *p, err);
  return Json(nullptr);
}

Result<Json> cmd_rename(const Args& a, const FsEnv& env) {
  auto o = a.options();
  if (!o) return Error{o.error()};
  auto from = resolve_path(a, "oldPath", *o, "oldPathBaseDir", env);
  if (!from) return Error{from.error()};
  auto to = resolve_path(a, "newPath", *o, "newPathBaseDir", env);
  if (!to) return Error{to.error()};
  if (::rename(from->c_str(), to->c_str()) != 0)
    return make_error("failed to rename old path `" + show(*from) + "` to new path `" + show(*to) + "`: " + os_error(errno));
  return Json(nullptr);
}

Result<Json> cmd_remove(const Args& a, const FsEnv& env) {
  auto o = a.options();
  if (!o) return Error{o.error()};
  auto recursive = a.flag(*o, "recursive");
  if (!recursive) return Error{recursive.error()};
  auto p = resolve_path(a, "path", *o, "baseDir", env);
  if (!p) return Error{p.error()};
  struct stat st {};
  if (::lstat(p->c_str(), &st) != 0) return fail("failed to remove path", *p, errno);
  if (S_ISDIR(st.st_mode)) {
    if (recursive->value_or(false)) {
      std::error_code ec;
      stdfs::remove_all(*p, ec);  // links inside are removed, never followed
      if (ec) return fail("failed to remove path", *p, ec.value());
    } else if (::rmdir(p->c_str()) != 0) {
      return fail("failed to remove path", *p, errno);
    }
  } else if (::unlink(p->c_str()) != 0) {
    return fail("failed to remove path", *p, errno);
  }
  return Json(nullptr);
}

Result<Json> cmd_open(const Args& a, const FsEnv& env) {
  auto o = a.options();
  if (!o) return Error{o.error()};
  std::optional<bool> f[6];
  const char* names[6] = {"read", "write", "append", "truncate", "create", "createNew"};
  for (int i = 0; i < 6; ++i) {
    auto v = a.flag(*o, names[i]);
    if (!v) return Error{v.error()};
    f[i] = *v;
  }
  bool write = f[1].value_or(false), append = f[2].value_or(false), truncate = f[3].value_or(false),
       create = f[4].value_or(false), create_new = f[5].value_or(false);
  bool read = f[0].value_or(!write && !append);
  auto mode = a.unsigned_number(*o, "mode", "options.mode", 07777);
  if (!mode) return Error{mode.error()};
  auto p = resolve_path(a, "path", *o, "baseDir", env);
  if (!p) return Error{p.error()};

  // The same rules as a careful open: no access at all, truncating an appended file, or creating a
  // file that cannot be written are refused before anything on disk changes.
  if ((!read && !write && !append) || (truncate && append) || ((truncate || create || create_new) && !write && !append))
    return fail("failed to open file at path", *p, EINVAL);
  int flags = O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  if (read && (write || append)) flags |= O_RDWR;
  else if (write || append) flags |= O_WRONLY;
  else flags |= O_RDONLY;
  if (append) flags |= O_APPEND;
  if (truncate) flags |= O_TRUNC;
  if (create_new) flags |= O_CREAT | O_EXCL;
  else if (create) flags |= O_CREAT;
  Fd fd(::open(p->c_str(), flags, page_mode(*mode, 0666)));
  if (!fd.valid()) return fail("failed to open file at path", *p, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail("failed to open file at path", *p, errno);
  if (S_ISDIR(st.st_mode)) return fail("failed to open file at path", *p, EISDIR);
  if (!S_ISREG(st.st_mode)) return not_a_regular_file("failed to open file at path", *p);
  if (!env.resources) return make_error("no resource table");
  return Json(env.resources->add(std::make_shared<FsFile>(std::move(fd)), env.webview));
}

Result<ResourceId> rid_arg(const Args& a) {
  auto rid = a.unsigned_number(a.json(), "rid", "rid", UINT32_MAX);
  if (!rid) return Error{rid.error()};
  if (!*rid) return a.invalid("rid", "missing required key `rid`");
  return static_cast<ResourceId>(**rid);
}

Result<Json> cmd_read(const Args& a, const FsEnv& env) {
  auto rid = rid_arg(a);
  if (!rid) return Error{rid.error()};
  auto len = a.unsigned_number(a.json(), "len", "len", UINT64_MAX);
  if (!len) return Error{len.error()};
  if (!*len) return a.invalid("len", "missing required key `len`");
  auto file = env.resources ? env.resources->get_as<FsFile>(*rid) : nullptr;
  if (!file) return make_error("resource id " + std::to_string(*rid) + " is invalid");
  // A read answers at most one chunk; the caller asks again for the rest, as with any short read.
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(std::min<std::uint64_t>(**len, kMaxReadChunk)));
  std::size_t done = 0;
  {
    std::lock_guard lock(file->mu);
    if (int err = read_some(file->fd(), buffer.data(), buffer.size(), done); err != 0)
      return make_error("failed to read file with resource id " + std::to_string(*rid) + ": " + os_error(err));
  }
  // The bytes read (none at the end of the file), answered as bytes.
  buffer.resize(done);
  return Json::binary(std::move(buffer));
}

Result<Json> cmd_unwatch(const Args& a, const FsEnv& env) {
  auto rid = rid_arg(a);
  if (!rid) return Error{rid.error()};
  auto watch = env.resources ? env.resources->get_as<FsWatcher>(*rid) : nullptr;
  if (!watch) return make_error("resource id " + std::to_string(*rid) + " is invalid");
  watch.reset();
  if (auto st = env.resources->close(*rid); !st) return Error{st.error()};
  return Json(nullptr);
}

const std::set<std::string>& command_names() {
  static const std::set<std::string> names = {"exists", "stat",   "mkdir",  "read_dir", "read_file",
                                              "read_text_file", "write_text_file", "rename", "remove",
                                              "open",   "read",   "watch",  "unwatch"};
  return names;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Public pieces


bool is_fs_command(const std::string& command) { return command_names().count(command) != 0; }

Result<Json> run_fs_command(const std::string& command, const Json& json, const FsEnv& env) {
  try {
    Args a(command, json);
    if (auto st = a.check_object(); !st) return Error{st.error()};
    if (command == "exists") return cmd_exists(a, env);
    if (command == "stat") return cmd_stat(a, env, true);
    if (command == "lstat") return cmd_stat(a, env, false);
    if (command == "mkdir") return cmd_mkdir(a, env);
    if (command == "read_dir") return cmd_read_dir(a, env);
    if (command == "read_file") return cmd_read_file(a, env, false);
    if (command == "read_text_file") return cmd_read_file(a, env, true);
    if (command == "write_text_file") return cmd_write_text_file(a, env);
    if (command == "rename") return cmd_rename(a, env);
    if (command == "remove") return cmd_remove(a, env);
    if (command == "open") return cmd_open(a, env);
    if (command == "read") return cmd_read(a, env);
    if (command == "unwatch") return cmd_unwatch(a, env);
    return make_error("Command " + command + " not found");
  } catch (const std::bad_alloc&) {
    return make_error("not enough memory for command `" + command + "`");
  } catch (const std::exception& e) {
    return make_error("command `" + command + "` failed: " + utf8_lossy(e.what()));
  }
}

// ---------------------------------------------------------------------------------------------------
// Watches (the watcher itself: platform/linux/fs_watcher.cpp)

Result<Json> start_fs_watch(const Json& json, const FsEnv& env, FsWatcher::Sink sink, std::function<void()> on_end) {
  const std::string command = "watch";
  try {
    Args a(command, json);
    if (auto st = a.check_object(); !st) return Error{st.error()};
    auto o = a.options();
    if (!o) return Error{o.error()};
    auto recursive = a.flag(*o, "recursive");
    if (!recursive) return Error{recursive.error()};
    auto delay = a.unsigned_number(*o, "delayMs", "options.delayMs", 24ull * 3600 * 1000);
    if (!delay) return Error{delay.error()};

    // "paths" is a list of paths (or one path); "path" is taken as well.
    std::vector<std::string> texts;
    const Json* list = a.find(json, "paths");
    if (!list) list = a.find(json, "path");
    if (!list) return a.invalid("paths", "missing required key `paths`");
    if (list->is_string()) {
      texts.push_back(list->get<std::string>());
    } else if (list->is_array() && !list->empty()) {
      for (const auto& p : *list) {
        if (!p.is_string()) return a.invalid("paths", "expected a list of strings");
        texts.push_back(p.get<std::string>());
      }
    } else {
      return a.invalid("paths", "expected a non-empty list of strings");
    }

    FsWatcher::Options options;
    options.recursive = recursive->value_or(false);
    if (*delay) options.delay = std::chrono::milliseconds(**delay);
    for (const auto& text : texts) {
      Json one{{"path", text}};
      Args pa(command, one);
      auto p = resolve_path(pa, "path", *o, "baseDir", env);
      if (!p) return Error{p.error()};
      options.paths.push_back(std::move(*p));
    }
    if (!env.resources) return make_error("no resource table");
    auto watcher = FsWatcher::start(std::move(options), std::move(sink), std::move(on_end));
    if (!watcher) return Error{watcher.error()};
    return Json(env.resources->add(std::move(*watcher), env.webview));
  } catch (const std::exception& e) {
    return make_error("command `watch` failed: " + utf8_lossy(e.what()));
  }
}

// ---------------------------------------------------------------------------------------------------
// The plugin

namespace {

// The scope of a call from the app's permission tables: the "path" entries of the command scopes of
// the grants that admitted it and of the global scope "fs". Read on the event thread, while the
// authority is alive; nothing admitted when the app has no authority.
PathPolicy scope_of(const CommandCall& call) {
  if (!call.app || !call.app->context().authority) return {};
  std::span<const CommandGrant> grants;
  if (call.grants) grants = std::span<const CommandGrant>(call.grants->data(), call.grants->size());
  return call.app->context().authority->scope_for(grants, "fs").path_policy();
}

}  // namespace

bool FsPlugin::handle(const std::string& command, CommandCall& call) {
  if (!is_fs_command(command)) return false;
  FsEnv env;
  env.identifier = options_.identifier ? *options_.identifier : (call.app ? call.app->context().identifier : std::string());
  env.scope = options_.scope ? *options_.scope : scope_of(call);
  env.resources = &table();
  env.webview = call.webview;
  Json args = is_bytes(call.payload) ? Json() : std::get<Json>(call.payload);
  Responder responder = call.responder;

  auto answer = [responder](Result<Json> r) {
    if (r) responder.resolve(std::move(*r));
    else responder.reject(r.error());
  };

  if (command == "watch") {
    // The channel is made here, on the event thread, from the page's "onEvent" argument.
    Channel channel;
    if (call.app) {
      const Json* on_event = call.arg("onEvent");
      channel = call.app->channel_from_arg(on_event ? *on_event : Json(), call.webview);
    }
    if (!channel.valid()) {
      responder.reject("invalid args `onEvent` for command `watch`: expected a channel");
      return true;
    }
    Runtime::shared().spawn_blocking([args = std::move(args), env = std::move(env), channel, answer] {
      answer(start_fs_watch(args, env, [channel](Json e) { channel.send(std::move(e)); }, [channel] { channel.close(); }));
    });
    return true;
  }

  Runtime::shared().spawn_blocking([command, args = std::move(args), env = std::move(env), answer] {
    answer(run_fs_command(command, args, env));
  });
  return true;
}

void FsPlugin::on_page_load(App&, const std::string& webview) {
  // The page that held these files and watches is gone, its channels with it. They leave the table at
  // once (a new page starts afresh) and are released on the blocking pool, where a watch may wait for
  // its thread to end.
  auto files = table().take_all_of(webview, "fs:file");
  auto watches = table().take_all_of(webview, "fs:watch");
  if (files.empty() && watches.empty()) return;
  Runtime::shared().spawn_blocking([files = std::move(files), watches = std::move(watches)]() mutable {
    watches.clear();
    files.clear();
  });
}

}  // namespace host::plugins

namespace host::plugins {

// The page's `window.__VORN__.fs`, with the base directories' numbers from the table the commands read.
std::vector<std::string> FsPlugin::init_scripts() const {
  Json dirs = Json::object();
  for (const auto& [name, dir] : base_directory_names()) dirs[std::string(name)] = static_cast<int>(dir);
  return {page_script(page_scripts::fs_js(), Json{{"baseDirectories", std::move(dirs)}})};
}

}  // namespace host::plugins
