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
#include "host/command.hpp"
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
// Arguments and paths

// An optional whole number of at most `max`.
Result<std::optional<std::uint64_t>> at_most(const Args& a, std::string_view key, std::uint64_t max) {
  auto v = a.get<std::optional<std::uint64_t>>(key);
  if (!v) return v.failure();
  if (*v && **v > max) return a.invalid(key, "the number is too large");
  return v;
}

Result<bool> flag(const Args& a, std::string_view key, bool fallback) {
  auto v = a.get<std::optional<bool>>(key);
  if (!v) return v.failure();
  return v->value_or(fallback);
}

// Resolves the path `text` given under `key`: a path's token (a name that is not UTF-8) is its bytes,
// a "file://" address is decoded; a relative path needs the base directory under `base_key` of the
// options (it must not climb out of it with ".."); the result must be inside the scope.
Result<stdfs::path> resolve_path(const Args& a, std::string_view key, std::string s, const Args& options,
                                 std::string_view base_key, const FsEnv& env) {
  auto bytes = host::path_from_token(s);
  if (!bytes) return a.invalid(key, "the path token stands for no path (a NUL character, or nothing)");
  s = std::move(*bytes);
  if (s.rfind("file://", 0) == 0) {
    s = percent_decode(std::string_view(s).substr(7));
    if (s.rfind("localhost/", 0) == 0) s = s.substr(9);
  }
  if (s.empty()) return a.invalid(key, "the path is empty");
  if (s.find('\0') != std::string::npos) return a.invalid(key, "the path contains a NUL character");
  stdfs::path p(s);

  auto base = options.get<std::optional<Json>>(base_key);
  if (!base) return base.failure();
  if (p.is_relative()) {
    if (!*base) return a.invalid(key, "a relative path needs a base directory: " + utf8_lossy(s));
    for (const auto& part : p)
      if (part == "..")
        return make_error("cannot traverse directory, rewrite the path without the use of `../`: " + utf8_lossy(s));
    auto dir = parse_base_directory(**base);
    if (!dir) return options.invalid(base_key, dir.error());
    auto root = base_directory_path(*dir, env.identifier);
    if (!root) return root.failure();
    p = *root / p;
  }
  p = normal_path_form(p);
  if (!env.scope.admits(p)) return make_error("forbidden path: " + show(p));
  return p;
}

// The path argument under `key`, resolved against the options' base directory under `base_key`.
Result<stdfs::path> path_arg(const Args& a, std::string_view key, const Args& options, std::string_view base_key,
                             const FsEnv& env) {
  auto text = a.get<std::string>(key);
  if (!text) return text.failure();
  return resolve_path(a, key, std::move(*text), options, base_key, env);
}

// The options object and the "path" argument read against its "baseDir": most commands take just these.
struct PathAndOptions {
  Args options;
  stdfs::path path;
};

Result<PathAndOptions> path_and_options(const Args& a, const FsEnv& env) {
  auto text = a.get<std::string>("path");
  if (!text) return text.failure();
  auto o = a.object("options");
  if (!o) return o.failure();
  auto p = resolve_path(a, "path", std::move(*text), *o, "baseDir", env);
  if (!p) return p.failure();
  return PathAndOptions{*o, std::move(*p)};
}

// ---------------------------------------------------------------------------------------------------
// Status

Json millis_or_null(const struct statx_timestamp& t, bool present) {
  if (!present) return nullptr;
  return static_cast<std::int64_t>(t.tv_sec) * 1000 + static_cast<std::int64_t>(t.tv_nsec / 1000000);
}

// The status of what `p` leads to (a link is followed).
Result<Json> path_status(const stdfs::path& p) {
  struct statx sx {};
  if (::statx(AT_FDCWD, p.c_str(), 0, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0)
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

// A regular file opened for a whole-file read, with its size when opened.
Result<std::pair<FileHandle, std::size_t>> open_whole(const stdfs::path& p) {
  OpenResult opened = open_for_reading(p.native());
  if (!opened.handle.valid()) return fail("failed to open file at path", p, opened.error);
  struct stat st {};
  if (::fstat(opened.handle.get(), &st) != 0) return fail("failed to read file at path", p, errno);
  if (S_ISDIR(st.st_mode)) return fail("failed to read file at path", p, EISDIR);
  if (!S_ISREG(st.st_mode)) return not_a_regular_file("failed to read file at path", p);
  return std::pair{std::move(opened.handle), st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : std::size_t{0}};
}

// The whole content of an opened file, read into one buffer sized by the file (it grows only when
// the file grows while it is read).
Result<std::vector<std::uint8_t>> read_opened(const FileHandle& file, std::size_t size, const stdfs::path& p) {
  std::vector<std::uint8_t> data;
  if (int err = read_whole_file(file.get(), size, data); err != 0) return fail("failed to read file at path", p, err);
  return data;
}

Result<std::vector<std::uint8_t>> read_whole(const stdfs::path& p) {
  auto opened = open_whole(p);
  if (!opened) return opened.failure();
  return read_opened(opened->first, opened->second, p);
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
  auto at = path_and_options(a, env);
  if (!at) return at.failure();
  struct stat st {};
  return Json(::stat(at->path.c_str(), &st) == 0);
}

Result<Json> cmd_stat(const Args& a, const FsEnv& env) {
  auto at = path_and_options(a, env);
  if (!at) return at.failure();
  return path_status(at->path);
}

// The permission bits a page may ask for a new file or folder: never set-user-ID, set-group-ID or
// sticky, whatever `mode` holds (the process's umask still applies).
mode_t page_mode(const std::optional<std::uint64_t>& mode, mode_t fallback) {
  return static_cast<mode_t>(mode.value_or(fallback) & 0777);
}

Result<Json> cmd_mkdir(const Args& a, const FsEnv& env) {
  auto o = a.object("options");
  if (!o) return o.failure();
  auto recursive = flag(*o, "recursive", false);
  if (!recursive) return recursive.failure();
  auto mode = at_most(*o, "mode", 07777);
  if (!mode) return mode.failure();
  auto p = path_arg(a, "path", *o, "baseDir", env);
  if (!p) return p.failure();
  const mode_t m = page_mode(*mode, 0777);
  if (!*recursive) {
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
  auto at = path_and_options(a, env);
  if (!at) return at.failure();
  const stdfs::path& p = at->path;
  std::error_code ec;
  stdfs::directory_iterator it(p, ec);
  if (ec) return fail("failed to read directory at path", p, ec.value());
  Json out = Json::array();
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail("failed to read directory at path", p, ec.value());
    // The entry's own kind: a link is reported as a link, not as what it points to.
    std::error_code sec;
    auto st = it->symlink_status(sec);
    Json e = Json::object();
    e["name"] = utf8_lossy(it->path().filename().native());
    // A path that is not UTF-8 is also given whole as its token, which every command here takes back.
    if (!host::is_valid_utf8(it->path().native())) e["path"] = host::path_token(it->path().native());
    e["isDirectory"] = !sec && stdfs::is_directory(st);
    e["isFile"] = !sec && stdfs::is_regular_file(st);
    e["isSymlink"] = !sec && stdfs::is_symlink(st);
    out.push_back(std::move(e));
  }
  if (ec) return fail("failed to read directory at path", p, ec.value());
  return out;
}

Result<Json> cmd_read_file(const Args& a, const FsEnv& env) {
  auto at = path_and_options(a, env);
  if (!at) return at.failure();
  auto opened = open_whole(at->path);
  if (!opened) return opened.failure();
  auto& [file, size] = *opened;
  // A large file is read where the page runs, when the caller takes it so.
  if (env.large_file && size > kInlineByteAnswer) {
    *env.large_file = FileAnswer{std::make_shared<FileHandle>(std::move(file)), show(at->path)};
    return Json(nullptr);
  }
  auto data = read_opened(file, size, at->path);
  if (!data) return data.failure();
  // Bytes answer as bytes: the bridge hands them to the page as an ArrayBuffer, not as numbers.
  return Json::binary(std::move(*data));
}

Result<Json> cmd_read_text_file(const Args& a, const FsEnv& env) {
  auto at = path_and_options(a, env);
  if (!at) return at.failure();
  auto data = read_whole(at->path);
  if (!data) return data.failure();
  std::string_view view(reinterpret_cast<const char*>(data->data()), data->size());
  if (view.substr(0, 3) == "\xEF\xBB\xBF") view.remove_prefix(3);  // a byte-order mark is not text
  return Json(utf8_lossy(view));
}

// The "data" of a text write: a string, or a list of byte values.
Result<std::string> write_data(const Args& a) {
  auto d = a.get<Json>("data");
  if (!d) return d.failure();
  if (d->is_string()) return d->get<std::string>();
  if (!d->is_array()) return a.invalid("data", "invalid type: " + describe_json_value(*d) + ", expected a string");
  std::string data;
  data.reserve(d->size());
  for (const auto& b : *d) {
    if (!b.is_number_integer() || b.get<std::int64_t>() < 0 || b.get<std::int64_t>() > 255)
      return a.invalid("data", "expected a string or a list of bytes");
    data.push_back(static_cast<char>(b.get<std::int64_t>()));
  }
  return data;
}

Result<Json> cmd_write_text_file(const Args& a, const FsEnv& env) {
  auto o = a.object("options");
  if (!o) return o.failure();
  auto append = flag(*o, "append", false);
  if (!append) return append.failure();
  auto create = flag(*o, "create", true);
  if (!create) return create.failure();
  auto create_new = flag(*o, "createNew", false);
  if (!create_new) return create_new.failure();
  // "sync": the data reaches the disk before the answer (a crash-safe replace writes a new file so,
  // then renames it over the old one).
  auto sync = flag(*o, "sync", false);
  if (!sync) return sync.failure();
  auto mode = at_most(*o, "mode", 07777);
  if (!mode) return mode.failure();
  auto data = write_data(a);
  if (!data) return data.failure();

  auto p = path_arg(a, "path", *o, "baseDir", env);
  if (!p) return p.failure();
  // Not blocking at the open, and only a regular file is written: a FIFO without a reader would hold
  // a pool thread, and a device takes bytes for ever. (O_TRUNC leaves FIFOs and devices as they are.)
  int flags = O_WRONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (*append ? O_APPEND : O_TRUNC);
  if (*create) flags |= O_CREAT;
  if (*create_new) flags |= O_CREAT | O_EXCL;
  Fd fd(::open(p->c_str(), flags, page_mode(*mode, 0666)));
  if (!fd.valid()) return fail("failed to open file at path", *p, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail("failed to open file at path", *p, errno);
  if (!S_ISREG(st.st_mode)) return not_a_regular_file("failed to open file at path", *p);
  if (auto st = write_all(fd.get(), *data, *p); !st) return st.failure();
  if (*sync && ::fsync(fd.get()) != 0) return fail("failed to write file at path", *p, errno);
  if (int err = fd.close_checked(); err != 0) return fail("failed to write file at path", *p, err);
  return Json(nullptr);
}

Result<Json> cmd_rename(const Args& a, const FsEnv& env) {
  auto o = a.object("options");
  if (!o) return o.failure();
  auto from = path_arg(a, "oldPath", *o, "oldPathBaseDir", env);
  if (!from) return from.failure();
  auto to = path_arg(a, "newPath", *o, "newPathBaseDir", env);
  if (!to) return to.failure();
  if (::rename(from->c_str(), to->c_str()) != 0)
    return make_error("failed to rename old path `" + show(*from) + "` to new path `" + show(*to) + "`: " + os_error(errno));
  return Json(nullptr);
}

Result<Json> cmd_remove(const Args& a, const FsEnv& env) {
  auto o = a.object("options");
  if (!o) return o.failure();
  auto recursive = flag(*o, "recursive", false);
  if (!recursive) return recursive.failure();
  auto p = path_arg(a, "path", *o, "baseDir", env);
  if (!p) return p.failure();
  struct stat st {};
  if (::lstat(p->c_str(), &st) != 0) return fail("failed to remove path", *p, errno);
  if (S_ISDIR(st.st_mode)) {
    if (*recursive) {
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
  auto o = a.object("options");
  if (!o) return o.failure();
  std::optional<bool> f[6];
  const char* names[6] = {"read", "write", "append", "truncate", "create", "createNew"};
  for (int i = 0; i < 6; ++i) {
    auto v = o->get<std::optional<bool>>(names[i]);
    if (!v) return v.failure();
    f[i] = *v;
  }
  bool write = f[1].value_or(false), append = f[2].value_or(false), truncate = f[3].value_or(false),
       create = f[4].value_or(false), create_new = f[5].value_or(false);
  bool read = f[0].value_or(!write && !append);
  auto mode = at_most(*o, "mode", 07777);
  if (!mode) return mode.failure();
  auto p = path_arg(a, "path", *o, "baseDir", env);
  if (!p) return p.failure();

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
  auto rid = a.get<std::uint64_t>("rid");
  if (!rid) return rid.failure();
  if (*rid > UINT32_MAX) return a.invalid("rid", "the number is too large");
  return static_cast<ResourceId>(*rid);
}

Result<Json> cmd_read(const Args& a, const FsEnv& env) {
  auto rid = rid_arg(a);
  if (!rid) return rid.failure();
  auto len = a.get<std::uint64_t>("len");
  if (!len) return len.failure();
  auto file = env.resources ? env.resources->get_as<FsFile>(*rid) : nullptr;
  if (!file) return make_error("resource id " + std::to_string(*rid) + " is invalid");
  // A read answers at most one chunk; the caller asks again for the rest, as with any short read.
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(std::min<std::uint64_t>(*len, kMaxReadChunk)));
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
  if (!rid) return rid.failure();
  auto watch = env.resources ? env.resources->get_as<FsWatcher>(*rid) : nullptr;
  if (!watch) return make_error("resource id " + std::to_string(*rid) + " is invalid");
  watch.reset();
  if (auto st = env.resources->close(*rid); !st) return st.failure();
  return Json(nullptr);
}

// {paths | path, options: {baseDir, recursive, delayMs}}: a watch added to the resource table.
Result<Json> cmd_watch(const Args& a, const FsEnv& env, FsWatcher::Sink sink, std::function<void()> on_end) {
  auto o = a.object("options");
  if (!o) return o.failure();
  auto recursive = flag(*o, "recursive", false);
  if (!recursive) return recursive.failure();
  auto delay = at_most(*o, "delayMs", 24ull * 3600 * 1000);
  if (!delay) return delay.failure();

  // "paths" is a list of paths (or one path); "path" is taken as well.
  auto list = a.get<std::optional<Json>>("paths");
  if (!list) return list.failure();
  if (!*list) {
    list = a.get<std::optional<Json>>("path");
    if (!list) return list.failure();
  }
  if (!*list) return a.invalid("paths", "command watch missing required key paths");
  std::vector<std::string> texts;
  if ((*list)->is_string()) {
    texts.push_back((*list)->get<std::string>());
  } else if ((*list)->is_array() && !(*list)->empty()) {
    for (const auto& p : **list) {
      if (!p.is_string()) return a.invalid("paths", "expected a list of strings");
      texts.push_back(p.get<std::string>());
    }
  } else {
    return a.invalid("paths", "expected a non-empty list of strings");
  }

  FsWatcher::Options options;
  options.recursive = *recursive;
  if (*delay) options.delay = std::chrono::milliseconds(**delay);
  for (auto& text : texts) {
    auto p = resolve_path(a, "paths", std::move(text), *o, "baseDir", env);
    if (!p) return p.failure();
    options.paths.push_back(std::move(*p));
  }
  if (!env.resources) return make_error("no resource table");
  auto watcher = FsWatcher::start(std::move(options), std::move(sink), std::move(on_end));
  if (!watcher) return watcher.failure();
  return Json(env.resources->add(std::move(*watcher), env.webview));
}

// The commands run to their end on the calling thread, by name (`watch` apart: it needs the page's
// channel).
using FsBody = Result<Json> (*)(const Args&, const FsEnv&);
struct FsCommand {
  const char* name;
  FsBody body;
};
constexpr FsCommand kFsCommands[] = {
    {"exists", cmd_exists},         {"stat", cmd_stat},
    {"mkdir", cmd_mkdir},           {"read_dir", cmd_read_dir},
    {"read_file", cmd_read_file},   {"read_text_file", cmd_read_text_file},
    {"write_text_file", cmd_write_text_file},
    {"rename", cmd_rename},         {"remove", cmd_remove},
    {"open", cmd_open},             {"read", cmd_read},
    {"unwatch", cmd_unwatch},
};

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Public pieces

Result<Json> start_fs_watch(const Json& json, const FsEnv& env, FsWatcher::Sink sink, std::function<void()> on_end) {
  const Payload payload = json;
  try {
    return cmd_watch(Args("watch", payload), env, std::move(sink), std::move(on_end));
  } catch (const std::exception& e) {
    return make_error("command watch failed: " + utf8_lossy(e.what()));
  }
}

// ---------------------------------------------------------------------------------------------------
// The plugin

FsEnv FsPlugin::env_of(const CommandCall& call) const {
  FsEnv env;
  env.identifier = options_.identifier ? *options_.identifier : (call.app ? call.app->context().identifier : std::string());
  if (options_.scope) {
    env.scope = *options_.scope;
  } else if (call.app && call.app->context().authority) {
    // The "path" entries of the command scopes of the grants that admitted the call and of the
    // global scope "fs"; nothing admitted when the app has no authority.
    std::span<const CommandGrant> grants;
    if (call.grants) grants = std::span<const CommandGrant>(call.grants->data(), call.grants->size());
    env.scope = call.app->context().authority->scope_for(grants, "fs").path_policy();
  }
  env.resources = &table();
  env.webview = call.webview;
  return env;
}

// Every command waits on the disk, so each runs on the blocking pool; a watch first takes its
// channel on the event thread, bound to the page that asked.
CommandTable FsPlugin::commands() {
  CommandTable t;
  for (const auto& c : kFsCommands)
    t.add(c.name, RunOn::Blocking,
          [this, body = c.body](CommandCall& call, const Args& args) { return body(args, env_of(call)); });
  // A whole-file read larger than an inline answer leaves the open file to the page's own process.
  t.add_deferred("read_file", RunOn::Blocking, [this](CommandCall& call, const Args& args) {
    std::optional<FileAnswer> large;
    FsEnv env = env_of(call);
    env.large_file = &large;
    auto r = cmd_read_file(args, env);
    if (r && large) return call.responder.resolve_file(std::move(*large));
    settle(call.responder, std::move(r));
  });
  t.add_deferred("watch", RunOn::EventThread, [this](CommandCall& call, const Args& args) {
    auto on_event = args.get<std::optional<Json>>("onEvent");
    if (!on_event) return call.responder.reject(on_event.error());
    Channel channel = call.app ? call.app->channel_from_arg(on_event->value_or(Json()), call.webview) : Channel();
    if (!channel.valid()) return call.responder.reject(args.invalid("onEvent", "expected a channel").message);
    FsEnv env = env_of(call);
    Runtime* runtime = runtime_of(call.app);
    run_blocking(runtime, [call = std::move(call), env = std::move(env), channel] {
      const Args args("watch", call.payload);
      settle(call.responder, cmd_watch(args, env, [channel](Json e) { channel.send(std::move(e)); },
                                       [channel] { channel.close(); }));
    });
  });
  return t;
}

bool FsPlugin::handle(const std::string& command, CommandCall& call) { return commands_.dispatch(command, call); }

Status FsPlugin::setup(App& app) {
  if (!options_.resources) options_.resources = &app.resources();
  return {};
}

void FsPlugin::on_page_load(App& app, const std::string& webview) {
  // The page that held these files and watches is gone, its channels with it. They leave the table at
  // once (a new page starts afresh) and are released on the blocking pool, where a watch may wait for
  // its thread to end.
  auto files = table().take_all_of(webview, "fs:file");
  auto watches = table().take_all_of(webview, "fs:watch");
  if (files.empty() && watches.empty()) return;
  app.runtime().spawn_blocking([files = std::move(files), watches = std::move(watches)]() mutable {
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
