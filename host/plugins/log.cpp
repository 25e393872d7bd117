// The log plugin and the process-wide logger it installs: one line per record, in UTC, to standard
// output and to a single log file kept under 40,000 bytes.
#include "host/log.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "host/app.hpp"
#include "host/command.hpp"
#include "host/paths.hpp"
#include "platform/linux/sigpipe_guard.hpp"
#include "src/page_scripts.hpp"

namespace host::log {
namespace fs = std::filesystem;

const char* level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "INFO";
}

// Builds one whole record, newline included. Target "webview", level Info and message "ready" give
// "[YYYY-MM-DD][hh:mm:ss][webview][INFO] ready", the stamp itself supplying the bracket that opens
// the target.
std::string format_line(std::chrono::system_clock::time_point when, std::string_view target, Level level,
                        std::string_view message) {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm {};
  gmtime_r(&t, &tm);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "[%04d-%02d-%02d][%02d:%02d:%02d][", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string line;
  // The 12 spare bytes cover "][" (2), a level name of up to 5, "] " (2) and the newline (1), 10
  // in all, so the appends fit without a second allocation.
  line.reserve(std::strlen(stamp) + target.size() + message.size() + 12);
  line += stamp;
  line += target;
  line += "][";
  line += level_name(level);
  line += "] ";
  line += message;
  line += '\n';
  return line;
}

namespace {

// Loops because write may accept only a part: of 100 bytes with 60 taken, the next round offers
// the last 40. An interrupted call is retried; another error ends the loop, and bytes already
// written stay written.
Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return make_error(std::strerror(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

using platform::SigpipeGuard;

}  // namespace

RotatingFile::~RotatingFile() {
  if (fd_ >= 0) ::close(fd_);
}

Status RotatingFile::reopen(bool truncate) {
  if (fd_ >= 0) {
    ::close(fd_);
    // Reset before the new open, so that a failure there cannot leave the number of a closed
    // descriptor, which the system may give to another file.
    fd_ = -1;
  }
  int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | (truncate ? O_TRUNC : 0);
  fd_ = ::open(path_.c_str(), flags, 0644);
  if (fd_ < 0) return make_error("cannot open log file " + path_.string() + ": " + std::strerror(errno));
  struct stat st {};
  size_ = (::fstat(fd_, &st) == 0) ? static_cast<std::uint64_t>(st.st_size) : 0;
  return {};
}

Status RotatingFile::open() {
  if (path_.has_parent_path()) {
    // Log lines name the user's files: the folder is the user's alone.
    if (auto made = paths::make_private_dir(path_.parent_path()); !made)
      return make_error("cannot create log folder " + path_.parent_path().string() + ": " + made.error());
  }
  struct stat st {};
  // A file already at the cap is removed, so the run begins with an empty one; a smaller one is
  // kept and appended to.
  if (::stat(path_.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) >= cap_) {
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT) {
      return make_error("cannot replace log file " + path_.string() + ": " + std::strerror(errno));
    }
  }
  return reopen(false);
}

Status RotatingFile::write(std::string_view line) {
  if (fd_ < 0) return make_error("log file is not open");
  // Rotation comes before the write, so the record that would pass the cap opens the new file.
  // With a cap of 40,000 and 39,950 bytes held, a line of 50 still fits and one of 51 replaces the
  // file. The size_ > 0 test lets a line longer than the cap go into an empty file.
  if (size_ > 0 && size_ + line.size() > cap_) {
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT) {
      return make_error("cannot replace log file " + path_.string() + ": " + std::strerror(errno));
    }
    if (auto s = reopen(true); !s) return s;
  }
  auto s = write_all(fd_, line);
  size_ += line.size();  // a partial write still counts towards the next rotation
  return s;
}

namespace {

// The mutex guards sink and program; level repeats the sink's level as an atomic so that enabled()
// needs no lock.
struct Logger {
  std::mutex mutex;
  std::atomic<int> level{0};  // 0: no logger installed
  Sink sink;
  std::string program;  // the name diagnostics carry
};

Logger& logger() {
  static Logger* l = new Logger;  // never released: threads may log until the process ends
  return *l;
}

}  // namespace

void install(Sink sink) {
  Logger& l = logger();
  std::lock_guard<std::mutex> lock(l.mutex);
  l.sink = std::move(sink);
  // Raised only once the sink is in place; uninstall goes the other way round, level first.
  l.level.store(static_cast<int>(l.sink.level), std::memory_order_release);
}

void uninstall() {
  Logger& l = logger();
  std::lock_guard<std::mutex> lock(l.mutex);
  l.level.store(0, std::memory_order_release);
  l.sink = Sink{};
}

// A record passes when its number is at or below the installed level: 3 admits 1 to 3, and 0
// admits none of 1 to 5.
bool enabled(Level level) { return static_cast<int>(level) <= logger().level.load(std::memory_order_acquire); }

// Formatting is done before the lock is taken. One lock over both outputs keeps records from
// different threads whole and in the same order in each; write failures are ignored.
void write(Level level, std::string_view target, std::string_view message) {
  if (!enabled(level)) return;
  std::string line = format_line(std::chrono::system_clock::now(), target, level, message);
  Logger& l = logger();
  std::lock_guard<std::mutex> lock(l.mutex);
  // Checked again under the lock, since install or uninstall may have run after the first test.
  if (static_cast<int>(level) > static_cast<int>(l.sink.level) || l.level.load() == 0) return;
  if (l.sink.to_stdout) {
    // Writing to a pipe whose reader has gone raises SIGPIPE, which by default ends the process.
    SigpipeGuard guard;
    (void)write_all(STDOUT_FILENO, line);
  }
  if (l.sink.file) (void)l.sink.file->write(line);
}

void set_program_name(std::string name) {
  Logger& l = logger();
  std::lock_guard<std::mutex> lock(l.mutex);
  l.program = std::move(name);
}

void diagnostic(Level level, std::string_view message) {
  Logger& l = logger();
  std::string program;
  {
    std::lock_guard<std::mutex> lock(l.mutex);
    program = l.program;
    std::string line = program.empty() ? std::string(message) : program + ": " + std::string(message);
    line += '\n';
    SigpipeGuard guard;
    (void)write_all(STDERR_FILENO, line);
  }
  // Called after the block above has released the mutex: write locks the same one, and a
  // std::mutex must not be locked twice by one thread.
  write(level, program.empty() ? std::string_view("app") : std::string_view(program), message);
}

// A given folder wins and needs no identifier. Otherwise identifier "com.example.notes" and
// product "Notes" lead to com.example.notes/logs/Notes.log under the local data folder.
Result<fs::path> log_file_path(const Options& options) {
  fs::path folder;
  if (options.folder) {
    folder = *options.folder;
  } else {
    auto base = paths::local_data_dir();
    if (!base) return make_error("cannot find the local app data folder: " + base.error());
    if (options.identifier.empty()) return make_error("no application identifier for the log folder");
    folder = *base / options.identifier / "logs";
  }
  if (options.product_name.empty()) return make_error("no product name for the log file");
  return folder / (options.product_name + ".log");
}

Status LogPlugin::setup(App& app) {
  if (options_.identifier.empty()) options_.identifier = app.context().identifier;
  if (options_.product_name.empty()) options_.product_name = app.context().product_name;
  auto path = log_file_path(options_);
  if (!path) return make_error(path.error());
  auto file = std::make_unique<RotatingFile>(*path, options_.max_file_size);
  if (auto s = file->open(); !s) return s;
  // Installed last, so a failed path or open leaves the earlier logger in place.
  install(Sink{options_.level, options_.to_stdout, std::move(file)});
  return {};
}

LogPlugin::LogPlugin(Options options) : options_(std::move(options)) {
  commands_.add("log", RunOn::EventThread, [](CommandCall&, const Args& args) -> Result<Json> {
    auto level = args.get<std::int64_t>("level");
    // Checked before the cast to Level below; this also keeps out 0, the value for no logger.
    if (!level || *level < 1 || *level > 5) return args.invalid("level", "expected a level from 1 to 5");
    auto message = args.get<std::string>("message");
    if (!message) return args.invalid("message", "expected a string");
    // A target that is not a text is taken as none.
    const Json& payload = std::get<Json>(args.payload());
    auto target = payload.find("target");
    write(static_cast<Level>(*level), target != payload.end() && target->is_string() ? target->get<std::string>() : "webview",
          *message);
    return Json(nullptr);
  });
}

bool LogPlugin::handle(const std::string& command, CommandCall& call) { return commands_.dispatch(command, call); }

std::unique_ptr<Plugin> make_plugin(Options options) { return std::make_unique<LogPlugin>(std::move(options)); }

std::string global_api_script() { return page_script(page_scripts::log_js()); }

}  // namespace host::log
