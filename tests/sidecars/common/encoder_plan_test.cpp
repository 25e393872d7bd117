#include "common/encoder_plan.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using sidecar::EncoderPlan;

std::string shown(const EncoderPlan& p) { return std::to_string(p.encoders) + " x " + std::to_string(p.threads); }

// Which plan clips of these weights (in the order they start) get on these cores.
TEST(EncoderPlan, ClipsOfUnequalWeightNeverLeaveCoresIdleLongerThanOneAfterAnother) {
  struct Case {
    const char* what;
    std::vector<double> weights;
    std::int64_t cores, most;
    EncoderPlan want;
  };
  const std::vector<Case> cases = {
      {"two alike clips share four cores", {1, 1}, 4, 64, {2, 2}},
      {"two nearly alike clips still share them", {1, 1.1}, 4, 64, {2, 2}},
      {"a light and a heavy clip go one after another", {1, 3}, 4, 64, {1, 0}},
      {"the heavy one first, the same", {3, 1}, 4, 64, {1, 0}},
      {"eight alike clips, one a core", std::vector<double>(8, 1.0), 4, 64, {4, 1}},
      {"three alike clips, two threads each", {1, 1, 1}, 4, 64, {3, 2}},
      {"five alike clips: the fifth alone on one core would leave three idle", std::vector<double>(5, 1.0), 4, 64, {3, 2}},
      {"eight clips, one ten times longer: it would run alone on one thread", {10, 1, 1, 1, 1, 1, 1, 1}, 4, 64, {1, 0}},
      {"the long one last, the same", {1, 1, 1, 1, 1, 1, 1, 10}, 4, 64, {1, 0}},
      {"sixteen cores, two alike clips", {1, 1}, 16, 64, {2, 8}},
      {"sixteen cores, a light and a heavy clip", {1, 4}, 16, 64, {1, 0}},
      {"one clip takes every core", {5}, 4, 64, {1, 4}},
      {"no clip", {}, 4, 64, {1, 4}},
      {"memory for one encoder only", {1, 1, 1, 1}, 4, 1, {1, 4}},
      {"memory for two encoders", {1, 1, 1, 1}, 4, 2, {2, 2}},
      {"no core known counts as one", {1, 1}, 0, 64, {1, 1}},
      {"unknown weights count as alike", {0, 0}, 4, 64, {2, 2}},
      {"an unknown weight counts as the mean of the known", {0, 2, 2}, 4, 64, {3, 2}},
  };
  for (const auto& c : cases) {
    EncoderPlan got = sidecar::plan_encoders(c.weights, c.cores, c.most);
    EXPECT_EQ(shown(got), shown(c.want)) << c.what;
  }
}

// Whatever the weights, the chosen plan is predicted no slower than the clips one after another with
// every core, and no slower than one encoder for every core where that one wins.
TEST(EncoderPlan, TheChosenPlanIsNeverPredictedSlowerThanOneAfterAnother) {
  const std::vector<std::vector<double>> sets = {
      {1, 2}, {1, 5, 1}, {2, 2, 2, 9}, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, {7, 1, 1, 1, 1, 1}, {3, 3, 3, 3, 3, 1}, {1, 2, 3, 4, 5, 6, 7, 8}};
  for (std::int64_t cores : {1, 2, 3, 4, 6, 8, 12, 16})
    for (const auto& w : sets) {
      EncoderPlan plan = sidecar::plan_encoders(w, cores, 64);
      EXPECT_GE(plan.encoders, 1);
      EXPECT_LE(plan.encoders, std::max<std::int64_t>(1, std::min<std::int64_t>(cores, static_cast<std::int64_t>(w.size()))));
      if (plan.threads != 0 || plan.encoders != 1) EXPECT_EQ(plan.threads, (cores + plan.encoders - 1) / plan.encoders);
      const double sequential = sidecar::predicted_time(w, cores, {1, 0});
      EXPECT_LE(sidecar::predicted_time(w, cores, plan), sequential * (1 + 1e-9)) << cores << " cores, " << w.size() << " clips";
    }
}

// Two encoders on two threads each: the light clip ends first, the heavy one runs on alone at its two
// threads' speed; three encoders on two threads share four cores until one ends.
TEST(EncoderPlan, PredictedTimeFollowsTheEncodersAsTheyEnd) {
  const double two = sidecar::encoder_speed(2);
  EXPECT_DOUBLE_EQ(sidecar::predicted_time({1, 3}, 4, {2, 2}), 3 / two);
  EXPECT_DOUBLE_EQ(sidecar::predicted_time({1, 3}, 4, {1, 4}), 4 / sidecar::encoder_speed(4));
  EXPECT_DOUBLE_EQ(sidecar::predicted_time({1, 3}, 4, {1, 0}), 4 / sidecar::encoder_speed(4));
  EXPECT_NEAR(sidecar::predicted_time({1, 1, 1}, 4, {3, 2}), 1 / (two * 4 / 6), 1e-9);
  EXPECT_NEAR(sidecar::predicted_time({1, 1, 1, 1, 1}, 4, {4, 1}), 2, 1e-9);
  EXPECT_DOUBLE_EQ(sidecar::predicted_time({}, 4, {4, 1}), 0);
}

// A clip's weight grows with its length, its picture, its frame rate and its source's bit rate (a
// noisy clip's source says what the encoder will spend on it); an unknown length weighs nothing.
TEST(EncoderPlan, ClipWeightFromWhatTheScanSays) {
  const double clean = sidecar::clip_weight(20, 1920 * 1080, 30, 20e6);
  EXPECT_GT(sidecar::clip_weight(20, 1920 * 1080, 30, 300e6), 3 * clean);
  EXPECT_DOUBLE_EQ(sidecar::clip_weight(40, 1920 * 1080, 30, 20e6), 2 * clean);
  EXPECT_LT(sidecar::clip_weight(20, 640 * 360, 30, 20e6), clean);
  EXPECT_DOUBLE_EQ(sidecar::clip_weight(20, 0, 0, 0), sidecar::clip_weight(20, 1920 * 1080, 30, 0));
  EXPECT_EQ(sidecar::clip_weight(0, 1920 * 1080, 30, 20e6), 0);
  EXPECT_EQ(sidecar::clip_weight(-1, 1920 * 1080, 30, 20e6), 0);
}

}  // namespace
