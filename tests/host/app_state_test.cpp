// What an app owns: its runtime's pools and its resource table are its own, and its end waits for the
// tasks it still runs while everything they use is there.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "host/app.hpp"

namespace {

struct Token : host::Resource {
  std::string kind() const override { return "test:token"; }
};

TEST(AppState, TwoAppsShareNeitherResourcesNorPools) {
  host::Builder first, second;
  auto id = first.app().resources().add(std::make_shared<Token>(), "main");
  EXPECT_TRUE(first.app().resources().get(id));
  EXPECT_FALSE(second.app().resources().get(id));
  EXPECT_EQ(second.app().resources().size(), 0u);
  EXPECT_NE(&first.app().runtime(), &second.app().runtime());
}

TEST(AppState, TheAppsEndWaitsForItsTasksWhileWhatTheyUseIsThere) {
  std::atomic<int> done{0};
  std::atomic<bool> saw_table{false};
  {
    host::Builder builder;
    host::App& app = builder.app();
    app.runtime().spawn_blocking([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      saw_table = app.resources().add(std::make_shared<Token>(), "main") != 0;
      ++done;
    });
    // Queued behind a busy pool: still run before the app goes.
    for (int i = 0; i < 8; ++i) app.runtime().spawn([&] { ++done; });
  }
  EXPECT_EQ(done.load(), 9);
  EXPECT_TRUE(saw_table.load());
}

struct Registered {
  int value = 7;
};
struct NeverRegistered {};

TEST(AppStateDeathTest, AMissingStateAbortsNamingItsType) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // the app's pools run threads
  host::Builder builder;
  builder.manage(std::make_shared<Registered>());
  EXPECT_EQ(builder.app().state<Registered>().value, 7);
  EXPECT_FALSE(builder.app().has_state<NeverRegistered>());
  EXPECT_DEATH(builder.app().state<NeverRegistered>(), "no application state of type .*NeverRegistered was registered");
}

TEST(AppState, WorkHandedToAnEndedRuntimeIsDropped) {
  host::Runtime runtime;
  runtime.shutdown();
  std::atomic<bool> ran{false};
  runtime.spawn_blocking([&] { ran = true; });
  runtime.spawn([&] { ran = true; });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(ran.load());
}

}  // namespace
