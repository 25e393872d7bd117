// The plans an engine holds between planning and running: kept by id, the oldest let go once more
// than a few are held, and their rows read back in pages.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "protocol.hpp"

namespace sidecar {

// `Plan` has a string member `id`, which hold() sets.
template <class Plan>
class HeldPlans {
 public:
  // Ids are `prefix` followed by a number counting from 1.
  explicit HeldPlans(std::string prefix, std::size_t keep = 4) : prefix_(std::move(prefix)), keep_(std::max<std::size_t>(1, keep)) {}

  // The number the next plan is held under (so a plan can name its rows before it is held).
  std::uint64_t reserve() {
    std::lock_guard lock(mu_);
    return ++next_;
  }

  // Names the plan `prefix + number` and holds it; the oldest plans beyond `keep` are let go (a run
  // that already has one keeps its own reference). Returns the id.
  std::string hold(std::shared_ptr<Plan> plan, std::uint64_t number) {
    plan->id = prefix_ + std::to_string(number);
    std::lock_guard lock(mu_);
    if (!plans_.count(plan->id)) order_.push_back(plan->id);
    plans_[plan->id] = plan;
    while (order_.size() > keep_) {
      plans_.erase(order_.front());
      order_.pop_front();
    }
    return plan->id;
  }
  std::string hold(std::shared_ptr<Plan> plan) { return hold(std::move(plan), reserve()); }

  // The plan of an id, or null when it is unknown or was let go.
  std::shared_ptr<Plan> find(const std::string& id) const {
    std::lock_guard lock(mu_);
    auto it = plans_.find(id);
    return it == plans_.end() ? nullptr : it->second;
  }

  // The plan held last, or null.
  std::shared_ptr<Plan> newest() const {
    std::lock_guard lock(mu_);
    return order_.empty() ? nullptr : plans_.at(order_.back());
  }

 private:
  const std::string prefix_;
  const std::size_t keep_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Plan>> plans_;
  std::deque<std::string> order_;  // oldest first
  std::uint64_t next_ = 0;
};

// The page a request asks for: "offset" (from 0) and "limit" (1 to 10,000, default 10,000).
struct RowPage {
  std::size_t offset = 0, limit = 10000;
  static RowPage of(const Payload& request) {
    return {static_cast<std::size_t>(request.integer("offset", 0, 0, INT64_MAX)),
            static_cast<std::size_t>(request.integer("limit", 10000, 1, 10000))};
  }
};

// {rows, hasMore}: the page's rows (each row's to_json()), and whether rows follow it.
template <class Rows>
Json page_rows(const Rows& rows, RowPage page) {
  Json out = Json::array();
  std::size_t begin = std::min(page.offset, rows.size());
  std::size_t end = begin + std::min(page.limit, rows.size() - begin);
  for (std::size_t i = begin; i < end; ++i) out.push_back(rows[i].to_json());
  return {{"rows", std::move(out)}, {"hasMore", end < rows.size()}};
}

}  // namespace sidecar
