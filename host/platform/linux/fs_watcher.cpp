// The fs plugin's folder watches on inotify: recursive watches that follow new folders, and the
// debounced delivery of changes.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "host/text.hpp"
#include "plugins/fs.hpp"

namespace host::plugins {

namespace stdfs = std::filesystem;

namespace {

// Watches paths with inotify on a thread of its own and hands each change to a sink as a JSON
// event. start sets up the descriptors and watches before the thread exists; from then on run
// reads events, handle turns them into paths and kinds, and deliver sends them at once or gathers
// them until flush. The watch tables and pending changes have no lock, since after start only that
// thread uses them. The destructor wakes the thread through an eventfd, and on_end follows.
constexpr std::uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO |
                                     IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF;

// The first matching bit decides, and the order sets the precedence. IN_CREATE with IN_ISDIR gives
// {"create": {"kind": "folder"}}; a mask with none of the bits gives "other".
Json kind_of(std::uint32_t mask) {
  const char* target = (mask & IN_ISDIR) ? "folder" : "file";
  if (mask & IN_CREATE) return Json{{"create", {{"kind", target}}}};
  if (mask & (IN_DELETE | IN_DELETE_SELF)) return Json{{"remove", {{"kind", target}}}};
  if (mask & IN_MOVED_FROM) return Json{{"modify", {{"kind", "rename"}, {"mode", "from"}}}};
  if (mask & IN_MOVED_TO) return Json{{"modify", {{"kind", "rename"}, {"mode", "to"}}}};
  if (mask & IN_MOVE_SELF) return Json{{"modify", {{"kind", "rename"}, {"mode", "any"}}}};
  if (mask & IN_MODIFY) return Json{{"modify", {{"kind", "data"}, {"mode", "any"}}}};
  if (mask & IN_ATTRIB) return Json{{"modify", {{"kind", "metadata"}, {"mode", "any"}}}};
  if (mask & IN_CLOSE_WRITE) return Json{{"access", {{"kind", "close"}, {"mode", "write"}}}};
  return "other";
}

}  // namespace

struct FsWatcher::Impl {
  Options options;
  // Called on the watch thread only, so a slow sink holds up the reading of further events.
  Sink sink;
  // Stays empty until start has succeeded, so a failed start never calls it.
  std::function<void()> on_end;
  int ifd = -1;
  // An eventfd that becomes readable when the thread is to stop; it lets poll wait without a
  // timeout.
  int efd = -1;
  std::thread thread;
  std::unordered_map<int, stdfs::path> folders;  // watch descriptor -> watched path
  std::set<int> roots;                           // descriptors of the paths the page named

  // Gathered changes while a delay runs.
  std::vector<std::string> pending_paths;
  std::unordered_set<std::string> pending_seen;
  // Null means that no change has been gathered since the last flush.
  Json pending_kind;
  bool pending_mixed = false;
  std::chrono::steady_clock::time_point last_change;

  ~Impl() {
    if (ifd >= 0) ::close(ifd);
    if (efd >= 0) ::close(efd);
  }

  // inotify answers with the same descriptor for a folder it already watches, so adding it again
  // just updates the stored path. On failure the result is negative and errno tells why.
  int add(const stdfs::path& p) {
    int wd = ::inotify_add_watch(ifd, p.c_str(), kWatchMask);
    if (wd >= 0) folders[wd] = p;
    return wd;
  }

  // Watches every folder below `dir` (links are not followed). Folders that cannot be watched (no
  // access, the system's watch limit) are passed over; the rest of the tree is still watched.
  // With `report`, everything found is reported as created: a folder that arrives with content (a
  // copy, a move) had that content before its watch existed.
  void add_tree(const stdfs::path& dir, bool report) {
    std::error_code ec;
    stdfs::recursive_directory_iterator it(dir, stdfs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != stdfs::recursive_directory_iterator(); it.increment(ec)) {
      // Separate from `ec`, so an entry that vanishes during the check does not end the walk.
      std::error_code sec;
      // is_directory follows links, hence the second test.
      bool folder = it->is_directory(sec) && !it->is_symlink(sec);
      if (folder) add(it->path());
      if (report) deliver(kind_of(IN_CREATE | (folder ? IN_ISDIR : 0u)), utf8_lossy(it->path().native()));
    }
  }

  // An exception that left the watch thread would end the program, so whatever the sink throws is
  // dropped here.
  void send(Json event) {
    try {
      if (sink) sink(std::move(event));
    } catch (...) {
    }
  }

  void deliver(Json kind, std::string path) {
    if (!options.delay) {
      send(Json{{"type", std::move(kind)}, {"paths", Json::array({std::move(path)})}, {"attrs", Json::object()}});
      return;
    }
    // The first change sets the kind and a different one makes the batch mixed: a create followed
    // by a data change goes out as "any".
    if (pending_paths.empty() && !pending_mixed && pending_kind.is_null()) pending_kind = kind;
    else if (pending_kind != kind) pending_mixed = true;
    if (pending_seen.insert(path).second) pending_paths.push_back(std::move(path));
    // Every change restarts the delay. With 500 ms and changes at 0 and 300 ms, the batch goes out
    // at about 800 ms.
    last_change = std::chrono::steady_clock::now();
  }

  bool has_pending() const { return !pending_paths.empty(); }

  void flush() {
    if (!has_pending()) return;
    Json event{{"type", pending_mixed ? Json("any") : pending_kind},
               {"paths", Json(pending_paths)},
               {"attrs", Json::object()}};
    pending_paths.clear();
    pending_seen.clear();
    pending_kind = nullptr;
    pending_mixed = false;
    send(std::move(event));
  }

  void handle(const struct inotify_event& ev) {
    // Must come before the lookup: an overflow event carries descriptor -1, which is in no table.
    if (ev.mask & IN_Q_OVERFLOW) {
      // Changes were lost: say so once for every path the page named.
      for (const auto& p : options.paths) deliver("any", utf8_lossy(p.native()));
      return;
    }
    auto it = folders.find(ev.wd);
    // Events queued before a watch was removed can still arrive and are ignored.
    if (it == folders.end()) return;
    // The kernel has dropped this watch and may not report on it again, so both tables forget the
    // descriptor.
    if (ev.mask & IN_IGNORED) {
      folders.erase(it);
      roots.erase(ev.wd);
      return;
    }
    stdfs::path where = it->second;
    const bool is_root = roots.count(ev.wd) != 0;
    if (ev.len > 0 && ev.name[0] != '\0') where /= ev.name;
    if (ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
      // A folder below the named one: its parent reports the change; a moved folder is watched
      // again under its new name when it arrives.
      if (!is_root) {
        if (ev.mask & IN_MOVE_SELF) {
          ::inotify_rm_watch(ifd, ev.wd);
          folders.erase(ev.wd);
        }
        return;
      }
    }
    deliver(kind_of(ev.mask), utf8_lossy(where.native()));
    if (options.recursive && (ev.mask & IN_ISDIR) && (ev.mask & (IN_CREATE | IN_MOVED_TO))) {
      // The folder is watched before its content is listed, so an entry created in between is not
      // missed, though it may be reported twice. add_tree covers only what lies below `where`.
      add(where);
      add_tree(where, true);
    }
  }

  void run() {
    alignas(struct inotify_event) char buf[64 * 1024];
    for (;;) {
      int timeout = -1;
      if (options.delay && has_pending()) {
        auto due = last_change + *options.delay;
        auto now = std::chrono::steady_clock::now();
        if (now >= due) {
          flush();
          continue;
        }
        // Rounded up, as 0.4 ms cut to 0 would make poll return at once and the loop spin until
        // the change is due.
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(due - now).count();
        timeout = static_cast<int>(std::min<long long>(ms, INT_MAX));
      }
      struct pollfd fds[2] = {{efd, POLLIN, 0}, {ifd, POLLIN, 0}};
      int n = ::poll(fds, 2, timeout);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Checked before the changes, so a stop wins over waiting events, and gathered changes are
      // not sent.
      if (fds[0].revents) return;  // asked to stop
      if (!(fds[1].revents & POLLIN)) continue;
      ssize_t len = ::read(ifd, buf, sizeof buf);
      if (len < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return;
      }
      for (ssize_t off = 0; off + static_cast<ssize_t>(sizeof(struct inotify_event)) <= len;) {
        const auto* ev = reinterpret_cast<const struct inotify_event*>(buf + off);
        handle(*ev);
        // Records vary in length: the 16-byte header is followed by `len` bytes of padded name, so
        // a `len` of 16 moves on by 32.
        off += static_cast<ssize_t>(sizeof(struct inotify_event) + ev->len);
      }
    }
  }
};

FsWatcher::FsWatcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

FsWatcher::~FsWatcher() {
  if (!impl_) return;
  std::uint64_t one = 1;
  // An eventfd takes exactly eight bytes. The write must precede the join, or an idle thread would
  // never leave poll.
  if (impl_->efd >= 0) (void)!::write(impl_->efd, &one, sizeof one);
  if (impl_->thread.joinable()) {
    if (impl_->thread.get_id() == std::this_thread::get_id()) impl_->thread.detach();
    else impl_->thread.join();
  }
  if (impl_->on_end) {
    try {
      impl_->on_end();
    } catch (...) {
    }
  }
}

Result<std::shared_ptr<FsWatcher>> FsWatcher::start(Options options, Sink sink, std::function<void()> on_end) {
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  impl->sink = std::move(sink);
  impl->ifd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (impl->ifd < 0) return make_error("failed to start a file watch: " + os_error(errno));
  impl->efd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl->efd < 0) return make_error("failed to start a file watch: " + os_error(errno));
  if (impl->options.paths.empty()) return make_error("failed to start a file watch: no path given");
  for (const auto& p : impl->options.paths) {
    int wd = impl->add(p);
    // A named path that cannot be watched fails the whole start, whereas add_tree passes over
    // folders below it.
    if (wd < 0) return make_error("failed to watch path `" + utf8_lossy(p.native()) + "`: " + os_error(errno));
    impl->roots.insert(wd);
    struct stat st {};
    // Nothing is reported for content that is already there. stat follows links, so a named link
    // to a folder is walked too.
    if (impl->options.recursive && ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) impl->add_tree(p, false);
  }
  try {
    // The Impl stays at its heap address when the unique_ptr moves into the FsWatcher, so the
    // thread's pointer remains valid.
    Impl* raw = impl.get();
    impl->thread = std::thread([raw] { raw->run(); });
  } catch (const std::exception& e) {
    return make_error(std::string("failed to start a file watch: ") + e.what());
  }
  impl->on_end = std::move(on_end);
  return std::shared_ptr<FsWatcher>(new FsWatcher(std::move(impl)));
}

}  // namespace host::plugins
