// The gate previews and thumbnails pass: no more than its places run at once, every request goes
// through in time, and a request cancelled while it waits leaves at once without taking a turn.
#include "common/request_gate.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

TEST(RequestGate, RunsAtMostItsPlacesAtOnceAndEveryRequestInTurn) {
  sidecar::RequestGate gate(3);
  std::atomic<int> running{0}, most{0};
  std::atomic<int> through{0};
  std::vector<std::thread> threads;
  // The first three hold their places until the others queue.
  std::atomic<bool> release{false};
  for (int i = 0; i < 12; ++i) {
    threads.emplace_back([&] {
      auto place = gate.enter();
      const int n = ++through;
      const int now = ++running;
      for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
      }
      while (n <= 3 && !release) std::this_thread::sleep_for(1ms);
      std::this_thread::sleep_for(2ms);
      --running;
    });
  }
  std::this_thread::sleep_for(50ms);
  EXPECT_LE(through.load(), 3) << "went through while every place was held";
  release = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(most.load(), 3);
  EXPECT_EQ(through.load(), 12);
}

TEST(RequestGate, ARequestCancelledWhileWaitingLeavesAndTheNextTakesItsTurn) {
  sidecar::RequestGate gate(1);
  auto held = gate.enter();
  sidecar::CancelToken cancel;
  std::atomic<bool> refused{false}, later{false};
  std::thread waiting([&] {
    try {
      auto place = gate.enter(&cancel);
    } catch (const sidecar::CommandError& e) {
      refused = e.message == "Cancelled.";
    }
  });
  std::this_thread::sleep_for(20ms);
  std::thread next([&] {
    auto place = gate.enter();
    later = true;
  });
  std::this_thread::sleep_for(20ms);
  const auto asked = std::chrono::steady_clock::now();
  cancel.cancel();
  waiting.join();
  EXPECT_TRUE(refused);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
  EXPECT_FALSE(later) << "went through while the place was held";
  { auto gone = std::move(held); }
  next.join();
  EXPECT_TRUE(later);
}
