// The engines' held plans: kept by id, the oldest let go, unknown ids, and rows read back in pages.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "common/held_plans.hpp"

namespace {

using sidecar::Json;

struct Row {
  int n;
  Json to_json() const { return n; }
};

struct Plan {
  std::string id;
  std::vector<Row> rows;
};

TEST(HeldPlans, KeepsTheNewestPlansByIdAndLetsTheOldestGo) {
  sidecar::HeldPlans<Plan> store("plan-7-", 2);
  EXPECT_EQ(store.newest(), nullptr);
  auto first = std::make_shared<Plan>();
  // a number taken before planning names the plan, whatever was held meanwhile
  std::uint64_t reserved = store.reserve();
  auto second = std::make_shared<Plan>(), third = std::make_shared<Plan>();
  EXPECT_EQ(store.hold(second), "plan-7-2");
  EXPECT_EQ(store.hold(first, reserved), "plan-7-1");
  EXPECT_EQ(first->id, "plan-7-1");
  EXPECT_EQ(store.find("plan-7-2"), second);
  EXPECT_EQ(store.newest(), first);

  store.hold(third);  // three held, two kept: the one held first goes
  EXPECT_EQ(store.find("plan-7-2"), nullptr);
  EXPECT_EQ(store.find("plan-7-1"), first);
  EXPECT_EQ(store.find("plan-7-3"), third);
  EXPECT_EQ(store.newest(), third);
  EXPECT_EQ(second.use_count(), 1) << "a plan let go is no longer referenced by the store";

  for (const char* unknown : {"", "plan-7-", "plan-7-9", "PLAN-7-1", "plan-7-1 "}) EXPECT_EQ(store.find(unknown), nullptr) << unknown;
}

TEST(HeldPlans, PagesRowsWithinTheirBounds) {
  std::vector<Row> rows;
  for (int i = 0; i < 5; ++i) rows.push_back({i});
  struct Case {
    std::size_t offset, limit;
    Json rows;
    bool has_more;
  };
  const Case cases[] = {
      {0, 2, {0, 1}, true},
      {3, 2, {3, 4}, false},
      {4, 10, {4}, false},
      {5, 1, Json::array(), false},
      {0, 10000, {0, 1, 2, 3, 4}, false},
      {INT64_MAX, 10000, Json::array(), false},  // offset + limit past every size: no wrap to the first rows
  };
  for (const auto& c : cases) {
    Json page = sidecar::page_rows(rows, {c.offset, c.limit});
    EXPECT_EQ(page["rows"], c.rows) << c.offset << "+" << c.limit;
    EXPECT_EQ(page["hasMore"], c.has_more) << c.offset << "+" << c.limit;
  }
  EXPECT_EQ(sidecar::page_rows(std::vector<Row>{}, {0, 10})["rows"], Json::array());

  auto page = sidecar::RowPage::of(sidecar::Payload(Json::object()));
  EXPECT_EQ(page.offset, 0u);
  EXPECT_EQ(page.limit, 10000u);
  for (const Json& bad : {Json{{"offset", -1}}, Json{{"limit", 0}}, Json{{"limit", 10001}}, Json{{"offset", "2"}}})
    EXPECT_THROW(sidecar::RowPage::of(sidecar::Payload(bad)), sidecar::CommandError) << bad;
}

}  // namespace
