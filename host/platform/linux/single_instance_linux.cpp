// The instance lock and hand-off socket on Linux: an exclusive flock on a file and a Unix-domain
// stream socket, both in a folder only this user can reach; a later start sends one framed message
// and waits for the running instance's receipt.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <deque>
#include <cstring>
#include <vector>
#include <thread>

#include "host/single_instance.hpp"

namespace host::single_instance {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr char kMagic[4] = {'V', 'S', 'H', '2'};
constexpr char kMagicWithoutId[4] = {'V', 'S', 'H', '1'};
constexpr std::size_t kIdSize = 16;
constexpr std::size_t kRememberedIds = 256;  // starts heard lately, to know one that tries again
constexpr std::size_t kMaxMessage = 4u << 20;  // 4 MiB: far above any real command line
constexpr std::uint32_t kMaxItems = 65536;
constexpr char kReceipt = 'K';
constexpr int kPeerTimeoutMs = 2000;
constexpr std::size_t kMaxPeers = 64;  // heard at once; more wait in the socket's backlog
constexpr auto kRetryStep = std::chrono::milliseconds(25);

void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

bool get_u32(std::string_view& in, std::uint32_t& v) {
  if (in.size() < 4) return false;
  v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(in[i])) << (8 * i);
  in.remove_prefix(4);
  return true;
}

std::string errno_text() { return std::strerror(errno); }

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Waits until `fd` is ready for `events` or the deadline passes.
bool wait_fd(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, static_cast<int>(left));
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

bool send_all(int fd, std::string_view bytes, Clock::time_point deadline) {
  while (!bytes.empty()) {
    if (!wait_fd(fd, POLLOUT, deadline)) return false;
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool fill_address(const fs::path& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  const std::string& s = path.native();
  if (s.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, s.data(), s.size());
  return true;
}

bool same_user(int fd) {
  ucred cred {};
  socklen_t len = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::geteuid();
}

enum class Sent { Delivered, NoListener };

// One attempt to hand `message` to the listener at `socket_path`.
Sent try_hand_off(const fs::path& socket_path, const std::string& message) {
  sockaddr_un addr;
  if (!fill_address(socket_path, addr)) return Sent::NoListener;
  // Non-blocking: a listener whose backlog is full (a crowd of silent peers) answers "try again"
  // instead of holding this start past its patience.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Sent::NoListener;
  Sent result = Sent::NoListener;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && same_user(fd)) {
    auto deadline = Clock::now() + std::chrono::milliseconds(kPeerTimeoutMs);
    if (send_all(fd, message, deadline) && ::shutdown(fd, SHUT_WR) == 0 && wait_fd(fd, POLLIN, deadline)) {
      char c = 0;
      if (::recv(fd, &c, 1, 0) == 1 && c == kReceipt) result = Sent::Delivered;
    }
  }
  ::close(fd);
  return result;
}

}  // namespace

std::string encode(const Handoff& handoff) {
  std::string out(kMagic, sizeof kMagic);
  std::string id = handoff.id;
  if (id.size() != kIdSize) {
    id.assign(kIdSize, '\0');
    std::size_t got = 0;
    while (got < id.size()) {
      ssize_t n = ::getrandom(id.data() + got, id.size() - got, 0);
      if (n > 0) got += static_cast<std::size_t>(n);
      else if (errno != EINTR) break;  // the id stays partly zero: still one value for every try
    }
  }
  out += id;
  put_u32(out, static_cast<std::uint32_t>(handoff.args.size() + 1));
  put_u32(out, static_cast<std::uint32_t>(handoff.cwd.size()));
  out += handoff.cwd;
  for (const auto& a : handoff.args) {
    put_u32(out, static_cast<std::uint32_t>(a.size()));
    out += a;
  }
  return out;
}

std::optional<Handoff> decode(std::string_view in) {
  if (in.size() > kMaxMessage) return std::nullopt;
  const std::string_view magic = in.substr(0, sizeof kMagic);
  const bool with_id = magic == std::string_view(kMagic, sizeof kMagic);
  if (!with_id && magic != std::string_view(kMagicWithoutId, sizeof kMagicWithoutId)) return std::nullopt;
  in.remove_prefix(sizeof kMagic);
  Handoff h;
  if (with_id) {
    if (in.size() < kIdSize) return std::nullopt;
    h.id.assign(in.substr(0, kIdSize));
    in.remove_prefix(kIdSize);
  }
  std::uint32_t count = 0;
  if (!get_u32(in, count) || count == 0 || count > kMaxItems) return std::nullopt;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint32_t len = 0;
    if (!get_u32(in, len) || len > in.size()) return std::nullopt;
    std::string item(in.substr(0, len));
    in.remove_prefix(len);
    if (i == 0) {
      h.cwd = std::move(item);
    } else {
      h.args.push_back(std::move(item));
    }
  }
  if (!in.empty()) return std::nullopt;
  return h;
}

struct InstanceGuard::Impl {
  int lock_fd = -1;
  int listen_fd = -1;
  int wake[2] = {-1, -1};
  fs::path socket_path;
  Receiver receiver;
  std::thread listener;
  std::deque<std::string> heard;  // ids of the latest starts delivered; listener thread only

  ~Impl() {
    if (wake[1] >= 0) {
      char c = 1;
      (void)!::write(wake[1], &c, 1);
    }
    if (listener.joinable()) listener.join();
    close_fd(listen_fd);
    if (!socket_path.empty()) ::unlink(socket_path.c_str());
    close_fd(wake[0]);
    close_fd(wake[1]);
    close_fd(lock_fd);  // releases the instance lock last, so no start finds a lock without a listener
  }

  // Binds the hand-off socket and starts its listener; the caller holds the instance lock.
  Status start_listening() {
    sockaddr_un addr;
    if (!fill_address(socket_path, addr)) {
      return make_error("hand-off socket path is too long: " + socket_path.string());
    }
    ::unlink(socket_path.c_str());  // a socket left by an instance that is gone
    listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);  // accepted in batches
    if (listen_fd < 0) return make_error("cannot create the hand-off socket: " + errno_text());
    // The folder admits only this user; the socket's own mode and the peer check below add to that.
    if (::bind(listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      return make_error("cannot bind the hand-off socket " + socket_path.string() + ": " + errno_text());
    }
    ::chmod(socket_path.c_str(), 0600);
    if (::listen(listen_fd, 16) != 0) return make_error("cannot listen on the hand-off socket: " + errno_text());
    if (::pipe2(wake, O_CLOEXEC) != 0) return make_error("cannot create the listener's wake pipe: " + errno_text());
    listener = std::thread([this] { serve(); });
    return {};
  }

  // One later start being heard: what it sent so far and until when it may take.
  struct Peer {
    int fd = -1;
    std::string data;
    Clock::time_point deadline;
  };

  // Serves every peer at once, each with its own deadline, so a peer that connects and stays silent
  // holds up no other start.
  void serve() {
    std::vector<Peer> peers;
    std::vector<pollfd> p;
    for (;;) {
      p.clear();
      p.push_back({listen_fd, static_cast<short>(peers.size() < kMaxPeers ? POLLIN : 0), 0});
      p.push_back({wake[0], POLLIN, 0});
      int timeout = -1;
      const auto now = Clock::now();
      for (const auto& peer : peers) {
        p.push_back({peer.fd, POLLIN, 0});
        auto left = std::chrono::ceil<std::chrono::milliseconds>(peer.deadline - now).count();
        left = std::max<long long>(left, 0);
        if (timeout < 0 || left < timeout) timeout = static_cast<int>(left);
      }
      if (::poll(p.data(), p.size(), timeout) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (p[1].revents != 0) break;
      const auto after = Clock::now();
      std::vector<Peer> still;
      for (std::size_t i = 0; i < peers.size(); ++i) {
        Peer& peer = peers[i];
        bool done = false;
        if (p[i + 2].revents != 0) done = read_some(peer);
        if (!done && after >= peer.deadline) done = true;  // too slow: dropped unanswered
        if (done) close_fd(peer.fd);
        else still.push_back(std::move(peer));
      }
      peers = std::move(still);
      if (p[0].revents & POLLIN) {
        while (peers.size() < kMaxPeers) {
          int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
          if (fd < 0) break;
          if (!same_user(fd)) {
            ::close(fd);
            continue;
          }
          peers.push_back(Peer{fd, {}, after + std::chrono::milliseconds(kPeerTimeoutMs)});
        }
      }
    }
    for (auto& peer : peers) close_fd(peer.fd);
  }

  // Reads what the peer has sent; true once it is finished with (whole message answered, closed,
  // failed or over the size limit).
  bool read_some(Peer& peer) {
    char buf[8192];
    for (;;) {
      ssize_t n = ::recv(peer.fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno != EAGAIN && errno != EWOULDBLOCK;
      }
      if (n == 0) {
        deliver(peer);
        return true;
      }
      if (peer.data.size() + static_cast<std::size_t>(n) > kMaxMessage) return true;
      peer.data.append(buf, static_cast<std::size_t>(n));
    }
  }

  // A whole message: the receipt goes out first, and only a hand-off whose receipt was written is
  // delivered. A start that gets no receipt tries again, so delivering without one could run the
  // same start twice. A receipt can still be written just as the start stops waiting for it; the
  // start then tries again with the same id, and that try is answered but not delivered again.
  void deliver(Peer& peer) {
    auto h = decode(peer.data);
    if (!h) return;
    char c = kReceipt;
    if (::send(peer.fd, &c, 1, MSG_NOSIGNAL | MSG_DONTWAIT) != 1) return;
    if (!h->id.empty()) {
      if (std::find(heard.begin(), heard.end(), h->id) != heard.end()) return;
      heard.push_back(h->id);
      if (heard.size() > kRememberedIds) heard.pop_front();
    }
    if (receiver) receiver(std::move(*h));
  }
};

InstanceGuard::~InstanceGuard() = default;

Result<std::unique_ptr<InstanceGuard>> acquire_or_hand_off(const fs::path& folder, const std::string& identifier,
                                                           const Handoff& mine, Receiver receiver,
                                                           std::chrono::milliseconds patience) {
  if (identifier.empty() || identifier.find('/') != std::string::npos) {
    return make_error("invalid application identifier for the instance lock");
  }
  fs::path lock_path = folder / (identifier + "-sim.lock");
  fs::path socket_path = folder / (identifier + "-sic.sock");
  sockaddr_un probe;
  if (!fill_address(socket_path, probe)) return make_error("hand-off socket path is too long: " + socket_path.string());

  auto impl = std::make_unique<InstanceGuard::Impl>();
  impl->lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (impl->lock_fd < 0) return make_error("cannot open the instance lock " + lock_path.string() + ": " + errno_text());

  const std::string message = encode(mine);
  const auto deadline = Clock::now() + patience;
  for (;;) {
    if (::flock(impl->lock_fd, LOCK_EX | LOCK_NB) == 0) {
      impl->socket_path = socket_path;
      impl->receiver = std::move(receiver);
      if (auto s = impl->start_listening(); !s) {
        impl->socket_path.clear();  // not ours to remove when binding failed
        return make_error(s.error());
      }
      std::unique_ptr<InstanceGuard> guard(new InstanceGuard());
      guard->impl_ = std::move(impl);
      return guard;
    }
    if (errno != EWOULDBLOCK && errno != EINTR) {
      return make_error("cannot take the instance lock " + lock_path.string() + ": " + errno_text());
    }
    if (try_hand_off(socket_path, message) == Sent::Delivered) return std::unique_ptr<InstanceGuard>();
    if (Clock::now() >= deadline) {
      return make_error("another instance of " + identifier + " holds the instance lock but does not answer");
    }
    std::this_thread::sleep_for(kRetryStep);
  }
}

}  // namespace host::single_instance
