#include "common/decode_budget.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <thread>

namespace {

using sidecar::DecodeShare;
using sidecar::kDecodeBudget;
using namespace std::chrono_literals;

// Waits up to two seconds for `flag`.
bool soon(const std::atomic<bool>& flag) {
  for (int i = 0; i < 200 && !flag; ++i) std::this_thread::sleep_for(10ms);
  return flag;
}

// Shares come first come, first served: a picture that needs the whole budget waits for those being
// decoded, and a small one that comes after it waits behind it.
TEST(DecodeBudget, SharesAreHandedOutInTheirOrderOfComing) {
  std::optional<DecodeShare> first(std::in_place, kDecodeBudget / 4);
  std::atomic<bool> large_held = false, small_held = false;
  std::thread large([&] {
    DecodeShare all = DecodeShare::alone();
    large_held = true;
    std::this_thread::sleep_for(50ms);
  });
  std::this_thread::sleep_for(50ms);  // the large one is waiting at the front
  std::thread small([&] {
    DecodeShare some(kDecodeBudget / 4);
    small_held = true;
  });
  std::this_thread::sleep_for(150ms);
  EXPECT_FALSE(large_held);
  EXPECT_FALSE(small_held) << "the small share went past the large one waiting before it";
  first.reset();
  EXPECT_TRUE(soon(large_held));
  large.join();
  small.join();
  EXPECT_TRUE(small_held);
}

// A thread holding a share that waited for a second one could wait for ever behind a share that waits
// for its bytes: the second is refused at once. Within a share of the whole budget, more is covered.
TEST(DecodeBudget, ASecondShareOnOneThreadIsRefusedExceptWithinTheWholeBudget) {
  std::optional<DecodeShare> one(std::in_place, 1000);
  std::atomic<bool> waiting = false, alone_held = false;
  std::thread other([&] {
    waiting = true;
    DecodeShare all = DecodeShare::alone();
    alone_held = true;
  });
  ASSERT_TRUE(soon(waiting));
  std::this_thread::sleep_for(50ms);  // the whole budget is asked for, waiting for `one`
  EXPECT_THROW(DecodeShare(1000), std::logic_error);
  EXPECT_FALSE(alone_held);
  one.reset();
  EXPECT_TRUE(soon(alone_held));
  other.join();
  {
    DecodeShare all = DecodeShare::alone();
    DecodeShare inside(kDecodeBudget / 2);  // covered by the whole budget: no wait, no refusal
    EXPECT_TRUE(inside.held());
  }
  // A share given back lets the same thread take another.
  DecodeShare again(1000);
  EXPECT_TRUE(again.held());
}

// A share waiting for room gives up when its stop check says so, and the queue moves on without it.
TEST(DecodeBudget, AWaitingShareGivesUpWhenStopped) {
  std::optional<DecodeShare> all(std::in_place, kDecodeBudget);
  std::atomic<bool> stop = false, returned = false, held = true;
  std::thread waiter([&] {
    DecodeShare share(1000, [&] { return stop.load(); });
    held = share.held();
    returned = true;
  });
  std::this_thread::sleep_for(150ms);
  EXPECT_FALSE(returned);
  stop = true;
  EXPECT_TRUE(soon(returned));
  waiter.join();
  EXPECT_FALSE(held);
  all.reset();
  std::atomic<bool> next_held = false;
  std::thread([&] { next_held = DecodeShare(1000).held(); }).join();
  EXPECT_TRUE(next_held);
}

}  // namespace
