// The intake loop: accept, read until a whole head, hand it over; the oldest new connection gives way
// when the budget is full, each one ends at its deadline, and kept-alive connections come back.
#include "http_intake.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "http_wire.hpp"

namespace host::http {

namespace {

// Runs one thread that polls the listener, a wake-up pipe and each connection still short of a
// whole request head. A connection enters through adopt, gathers bytes in on_readable, and leaves
// through take_head to the handler, or through refuse or drop_oldest_fresh. The map of waiting
// connections belongs to that thread and needs no lock; other threads only queue handed-back
// connections or set the stop flag under the mutex, then write to the pipe to wake the poll. The
// map key is the descriptor number, valid while the entry owns the descriptor.
struct Waiting {
  FileHandle fd;
  std::string buf;
  std::size_t scanned = 0;
  Clock::time_point since;     // accepted, or handed back
  Clock::time_point deadline;  // refused then
  bool handed_back = false;
  bool began = false;  // a byte of a head has come
};

bool set_nonblocking(int fd, bool on) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  return ::fcntl(fd, F_SETFL, on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK)) == 0;
}

}  // namespace

struct Intake::Impl {
  FileHandle listener;
  FileHandle wake_read, wake_write;
  IntakeOptions options;
  ArrivalHandler on_arrival;
  RefusalText refusal;
  std::thread thread;

  std::mutex mu;  // guards what other threads touch
  bool stopped = false;
  std::vector<std::pair<FileHandle, std::string>> returned;

  // The thread's own.
  std::map<int, Waiting> waiting;
  // Raised in adopt and lowered in forget, so entries must be erased through forget for the budget
  // to stay right.
  std::size_t fresh = 0;  // of `waiting`, connections not handed back

  void run();
  void accept_new();
  void adopt(FileHandle fd, std::string buf, bool handed_back);
  void on_readable(int fd);
  void take_head(int fd);
  void forget(std::map<int, Waiting>::iterator it);
  void refuse(int fd, int status);
  void drop_oldest_fresh();
};

void Intake::Impl::forget(std::map<int, Waiting>::iterator it) {
  if (!it->second.handed_back) --fresh;
  waiting.erase(it);
}

void Intake::Impl::refuse(int fd, int status) {
  auto it = waiting.find(fd);
  if (it == waiting.end()) return;
  // The descriptor is moved out first, because erasing the entry would close it before the answer
  // is sent.
  FileHandle conn = std::move(it->second.fd);
  const bool began = it->second.began;
  forget(it);
  if (status && refusal) {
    std::string text = refusal(status, began);
    // A short answer into a socket whose send buffer is empty: never waits.
    if (!text.empty()) send_text(conn.get(), text, std::chrono::milliseconds(0));
  }
  close_gently(conn.release());
}

void Intake::Impl::drop_oldest_fresh() {
  auto oldest = waiting.end();
  for (auto it = waiting.begin(); it != waiting.end(); ++it)
    if (!it->second.handed_back && (oldest == waiting.end() || it->second.since < oldest->second.since)) oldest = it;
  if (oldest != waiting.end()) {
    FileHandle conn = std::move(oldest->second.fd);
    forget(oldest);
    close_gently(conn.release());
  }
}

void Intake::Impl::adopt(FileHandle fd, std::string buf, bool handed_back) {
  if (!set_nonblocking(fd.get(), true)) return;
  Waiting w;
  const int key = fd.get();
  w.fd = std::move(fd);
  w.buf = std::move(buf);
  w.since = Clock::now();
  w.handed_back = handed_back;
  w.began = !w.buf.empty();
  // With the default options a new connection gets 5 s in all, a handed-back one 10 s if bytes of
  // its next request are already here, otherwise 30 s. Later bytes do not extend a new
  // connection's deadline.
  w.deadline = w.since + (!handed_back ? options.head_timeout : w.began ? options.next_head_timeout : options.idle_timeout);
  if (!handed_back) ++fresh;
  waiting.emplace(key, std::move(w));
}

void Intake::Impl::accept_new() {
  // The cap returns control to the loop after 64 tries, so a flood of new connections cannot hold
  // up those already waiting.
  for (int i = 0; i < 64; ++i) {
    int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if ((errno == EMFILE || errno == ENFILE) && fresh > 0) {
        drop_oldest_fresh();  // out of descriptors: the connection that waited longest gives way
        continue;
      }
      // With no new connection to drop, the listener stays readable and poll would return at once;
      // the pause keeps the loop from spinning.
      if (errno == EMFILE || errno == ENFILE) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      return;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Making room before adopting keeps fresh within the budget: at 64 of 64 the oldest goes, then
    // the newcomer brings it back to 64.
    if (fresh >= options.max_waiting) drop_oldest_fresh();
    adopt(FileHandle(fd), {}, false);
  }
}

void Intake::Impl::on_readable(int fd) {
  Waiting& w = waiting.at(fd);
  char chunk[8192];
  ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
  if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return;
  // The peer closed or the socket failed before the head was whole. refuse erases the entry, so w
  // must not be used after it.
  if (n <= 0) return refuse(fd, 400);
  w.buf.append(chunk, static_cast<std::size_t>(n));
  take_head(fd);
}

// Hands the connection over when its buffer holds a whole head.
void Intake::Impl::take_head(int fd) {
  auto it = waiting.find(fd);
  if (it == waiting.end()) return;
  Waiting& w = it->second;
  std::size_t head_len = 0;
  switch (find_head(w.buf, w.scanned, head_len, options.max_head_bytes, options.bare_lf)) {
    case HeadResult::kTooLarge: return refuse(fd, options.too_large_status);
    case HeadResult::kIncomplete:
      // find_head strips leading line breaks, so a buffer left empty does not count as a begun
      // head. For a handed-back connection the first real byte replaces the idle deadline, once.
      if (!w.buf.empty() && !w.began) {
        w.began = true;
        if (w.handed_back) w.deadline = Clock::now() + options.next_head_timeout;
      }
      return;
    case HeadResult::kOk: break;
  }
  // What the handler needs is moved or copied out before forget destroys the entry that w refers
  // to.
  Arrival arrival{std::move(w.fd), std::move(w.buf), head_len, w.since, w.handed_back};
  forget(it);
  if (!set_nonblocking(arrival.fd.get(), false)) return;
  try {
    on_arrival(std::move(arrival));
  } catch (...) {
    // the handler's own failure ends only its connection (closed with the arrival)
  }
}

void Intake::Impl::run() {
  pthread_setname_np(pthread_self(), "http-intake");
  std::vector<pollfd> fds;
  for (;;) {
    std::vector<std::pair<FileHandle, std::string>> back;
    {
      std::lock_guard lock(mu);
      if (stopped) break;
      back.swap(returned);
    }
    for (auto& [fd, rest] : back) {
      const int key = fd.get();
      adopt(std::move(fd), std::move(rest), true);
      // Poll reports only new bytes, so a whole head already in rest has to be looked for here. If
      // adopt failed, the key is not in the map and this does nothing.
      take_head(key);  // a request may have come in behind the last one
    }

    auto now = Clock::now();
    Clock::time_point next = Clock::time_point::max();
    std::vector<int> expired;
    for (const auto& [fd, w] : waiting) {
      if (w.deadline <= now) expired.push_back(fd);
      else next = std::min(next, w.deadline);
    }
    // Refusing erases from the map, so the expired ones are collected first and ended after the
    // iteration.
    for (int fd : expired) refuse(fd, 408);

    fds.clear();
    fds.push_back({listener.get(), POLLIN, 0});
    fds.push_back({wake_read.get(), POLLIN, 0});
    for (const auto& [fd, w] : waiting) fds.push_back({fd, POLLIN, 0});
    // remaining_ms rounds down, so a deadline 0.4 ms away would give 0 and spin; at least 1 ms is
    // waited. With no connection waiting there is no deadline and poll waits for an event.
    int r = ::poll(fds.data(), fds.size(), next == Clock::time_point::max() ? -1 : std::max(1, remaining_ms(next)));
    if (r < 0) {
      if (errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    if (fds[1].revents) {
      char sink[64];
      while (::read(wake_read.get(), sink, sizeof sink) > 0) {
      }
    }
    // An entry may have left the map since the poll, hence the lookup. Accepting comes afterwards,
    // so a whole head can leave before the budget drops its connection, and a reused descriptor
    // number never meets old revents.
    for (std::size_t i = 2; i < fds.size(); ++i)
      if (fds[i].revents && waiting.count(fds[i].fd)) on_readable(fds[i].fd);
    if (fds[0].revents & POLLIN) accept_new();
  }
  waiting.clear();
  fresh = 0;
}

Intake::Intake(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Intake::~Intake() { stop(); }

Result<std::unique_ptr<Intake>> Intake::start(FileHandle listener, IntakeOptions options, ArrivalHandler on_arrival,
                                              RefusalText refusal) {
  auto impl = std::make_unique<Impl>();
  if (options.max_waiting == 0) options.max_waiting = 1;
  impl->options = options;
  impl->on_arrival = std::move(on_arrival);
  impl->refusal = std::move(refusal);
  if (!set_nonblocking(listener.get(), true))
    return make_error(std::string("cannot set up the listener: ") + std::strerror(errno));
  impl->listener = std::move(listener);
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) return make_error(std::string("cannot make a pipe: ") + std::strerror(errno));
  impl->wake_read = FileHandle(wake[0]);
  impl->wake_write = FileHandle(wake[1]);
  try {
    // Started last, when all it reads is set. The raw pointer stays good because moving the
    // unique_ptr does not move the Impl; the handler may run before start returns.
    impl->thread = std::thread([raw = impl.get()] { raw->run(); });
  } catch (const std::exception& e) {
    return make_error(std::string("cannot start the intake thread: ") + e.what());
  }
  return std::unique_ptr<Intake>(new Intake(std::move(impl)));
}

void Intake::give_back(FileHandle fd, std::string rest) {
  Impl& s = *impl_;
  std::lock_guard lock(s.mu);
  if (s.stopped) {
    close_gently(fd.release());
    return;
  }
  s.returned.emplace_back(std::move(fd), std::move(rest));
  char b = 1;
  // The result can be ignored: if the pipe is full, it is readable and the thread wakes anyway.
  [[maybe_unused]] ssize_t w = ::write(s.wake_write.get(), &b, 1);
}

void Intake::stop() {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.mu);
    if (s.stopped) return;
    s.stopped = true;
    char b = 1;
    [[maybe_unused]] ssize_t w = ::write(s.wake_write.get(), &b, 1);
  }
  // Joined without the lock, since run takes it on each round and could not reach its exit
  // otherwise.
  if (s.thread.joinable()) s.thread.join();
  s.listener.reset();
  std::lock_guard lock(s.mu);
  // Closes connections handed back after the thread last emptied the queue.
  s.returned.clear();
}

}  // namespace host::http
