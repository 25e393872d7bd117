#include "request_gate.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

namespace sidecar {

RequestGate::RequestGate(std::size_t places) : places_(std::max<std::size_t>(places, 1)) {}

RequestGate::Place RequestGate::enter(const CancelToken* cancel) {
  std::unique_lock lock(mu_);
  const std::uint64_t ticket = next_ticket_++;
  // Waiting requests are woken by a place given back; a cancel is noticed within a tenth of a second.
  while (serving_ != ticket || running_ >= places_) {
    if (cancel && cancel->cancelled()) {
      // A turn given up passes to the next one once it comes round: turns are taken in order, so the
      // cancelled ticket is marked served when it is reached.
      abandoned_.push_back(ticket);
      skip_abandoned();
      cv_.notify_all();
      throw CommandError{"Cancelled."};
    }
    cv_.wait_for(lock, std::chrono::milliseconds(100));
  }
  ++serving_;
  ++running_;
  skip_abandoned();
  cv_.notify_all();
  return Place(this);
}

void RequestGate::skip_abandoned() {
  for (auto it = std::find(abandoned_.begin(), abandoned_.end(), serving_); it != abandoned_.end();
       it = std::find(abandoned_.begin(), abandoned_.end(), serving_)) {
    abandoned_.erase(it);
    ++serving_;
  }
}

void RequestGate::leave() {
  std::lock_guard lock(mu_);
  --running_;
  cv_.notify_all();
}

RequestGate::Place::~Place() {
  if (gate_) gate_->leave();
}

std::size_t processor_places() {
  return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 8);
}

}  // namespace sidecar
