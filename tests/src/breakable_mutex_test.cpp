#include "breakable_mutex.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace vorn {

TEST(BreakableMutex, AHolderLeftByAnExceptionBreaksItForGood) {
  BreakableMutex m;
  {
    auto held = m.acquire("LOCK_FAILED");
    ASSERT_TRUE(held);
  }
  EXPECT_FALSE(m.broken());  // a normal end leaves it whole

  // An exception that started before the hold and is still unwinding does not count against it.
  try {
    struct Check {
      BreakableMutex& m;
      ~Check() {
        auto held = m.acquire("LOCK_FAILED");
        EXPECT_TRUE(held);
      }
    } check{m};
    throw std::runtime_error("outside");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(m.broken());

  try {
    auto held = m.acquire("LOCK_FAILED");
    ASSERT_TRUE(held);
    throw std::runtime_error("half-changed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(m.broken());
  auto again = m.acquire("LOCK_FAILED");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "LOCK_FAILED");
  // It was released on the way out: a second refusal does not hang.
  EXPECT_FALSE(m.acquire("LOCK_FAILED"));
}

}  // namespace vorn
