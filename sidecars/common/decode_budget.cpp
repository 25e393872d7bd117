#include "common/decode_budget.hpp"
#include "host/text.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cctype>
#include <deque>
#include <string>
#include <mutex>
#include <stdexcept>

namespace sidecar {

std::uint64_t decode_cost(std::uint64_t width, std::uint64_t height, std::uint64_t bands, std::uint64_t sample_bytes,
                          std::string_view loader, bool shrinks) {
  const std::uint64_t canvas = width * height * std::max<std::uint64_t>(bands, 1) * std::max<std::uint64_t>(sample_bytes, 1);
  // libvips names its loaders by type ("VipsForeignLoadNsgifFile") or by nickname ("gifload_source").
  std::string name = host::ascii_lower(loader);
  auto is = [&](std::string_view format) { return name.find(format) != std::string::npos; };
  // Shrink-on-load: JPEG decodes at an eighth of each side, WebP at the size asked for.
  if (shrinks && is("jpeg")) return canvas / 64;
  if (shrinks && is("webp")) return canvas / 256;
  // Measured in the picture engine on libvips 8.14, converting RGB pictures: GIF keeps an RGBA canvas
  // beside the frame it hands out (7.5 bytes a pixel); WebP decodes the whole RGBA frame and copies it
  // (about 10, more with an animation's canvas); HEIF holds the YUV planes and the RGB frame (about 9).
  if (is("gif")) return canvas * 3;
  if (is("webp") || is("heif")) return canvas * 4;
  return canvas;
}

namespace {

// The budget's state: the bytes handed out and the shares waiting, in their order of coming.
struct Budget {
  std::mutex mu;
  std::condition_variable changed;
  std::uint64_t used = 0;
  std::deque<const void*> waiting;
};
Budget& budget() {
  static Budget b;
  return b;
}
thread_local bool t_alone = false;  // this thread holds the whole budget
thread_local int t_shares = 0;      // shares this thread holds

}  // namespace

DecodeShare::DecodeShare(std::uint64_t bytes, const std::function<bool()>& stop) : bytes_(std::min(bytes, kDecodeBudget)) {
  if (t_alone) {  // inside a decode that runs alone: already covered
    held_ = true;
    return;
  }
  // A thread that waited for a second share while holding one could wait for ever: the share at the
  // front of the queue may be waiting for the very bytes this thread holds. Whatever one decode
  // needs is taken at once.
  if (t_shares > 0) throw std::logic_error("a second decode share was asked for by a thread that holds one");
  Budget& b = budget();
  std::unique_lock lock(b.mu);
  b.waiting.push_back(this);
  while (b.waiting.front() != this || b.used + bytes_ > kDecodeBudget) {
    b.changed.wait_for(lock, std::chrono::milliseconds(100));
    if (!stop) continue;
    lock.unlock();  // the check may wait itself (a paused batch)
    bool give_up = stop();
    lock.lock();
    if (give_up) {
      b.waiting.erase(std::find(b.waiting.begin(), b.waiting.end(), this));
      b.changed.notify_all();
      return;
    }
  }
  b.waiting.pop_front();
  b.used += bytes_;
  held_ = owned_ = true;
  ++t_shares;
  t_alone = bytes_ == kDecodeBudget;
  b.changed.notify_all();
}

DecodeShare::~DecodeShare() {
  if (!owned_) return;
  if (bytes_ == kDecodeBudget) t_alone = false;
  --t_shares;
  Budget& b = budget();
  std::lock_guard lock(b.mu);
  b.used -= bytes_;
  b.changed.notify_all();
}

}  // namespace sidecar
