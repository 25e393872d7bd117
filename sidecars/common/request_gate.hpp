// Requests that each start a decoder or an ffmpeg of their own (previews, thumbnails) can come many at
// once: a page asks for a thumbnail per row. Run all at once, they share the processors and memory
// until every one is slow (a time limit then stops them all) and together hold gigabytes. A gate lets a
// few run at a time; the others wait their turn, first come first served, and any time limit of the
// work counts from when it is let through.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "protocol.hpp"

namespace sidecar {

class RequestGate {
 public:
  // `places`: how many run at once (at least one).
  explicit RequestGate(std::size_t places);
  // A place through the gate, held until the object goes.
  class Place {
   public:
    Place(Place&& other) noexcept : gate_(other.gate_) { other.gate_ = nullptr; }
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    Place& operator=(Place&&) = delete;
    ~Place();

   private:
    friend class RequestGate;
    explicit Place(RequestGate* gate) : gate_(gate) {}
    RequestGate* gate_;
  };
  // Waits for a place; throws CommandError{"Cancelled."} when `cancel` is cancelled while waiting.
  Place enter(const CancelToken* cancel = nullptr);
  std::size_t places() const { return places_; }

 private:
  void leave();
  // Passes over the turns of requests cancelled while they waited.
  void skip_abandoned();

  const std::size_t places_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t running_ = 0;
  std::uint64_t next_ticket_ = 0, serving_ = 0;  // turns, in the order requests came
  std::vector<std::uint64_t> abandoned_;
};

// The places of a gate for work that keeps about one processor busy: the machine's processors, at
// least two and at most eight.
std::size_t processor_places();

}  // namespace sidecar
