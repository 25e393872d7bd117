/*
 * Turns clip measurements into weights, simulates a run for a given split of the cores, and picks
 * a split by comparing such simulations. plan_encoders first fills in unknown weights, then has
 * predicted_time play out each candidate plan, with encoder_speed giving the pace. All of it is
 * arithmetic on the arguments with no shared state.
 */
#include "common/encoder_plan.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace sidecar {

double clip_weight(double seconds, std::int64_t pixels, double fps, double bits_per_second) {
  // Written as a negation so that NaN is refused along with zero and negative lengths.
  if (!(seconds > 0) || !std::isfinite(seconds)) return 0;
  const double px = pixels > 0 ? static_cast<double>(pixels) : 1920.0 * 1080.0;
  const double rate = fps > 0 && std::isfinite(fps) ? fps : 30.0;
  const double bits = bits_per_second > 0 && std::isfinite(bits_per_second) ? bits_per_second : 0.0;
  // Ten seconds of 1080p at 30 fps and 8 Mbit/s give 10 * (62,208,000 + 40,000,000) =
  // 1,022,080,000.
  return seconds * (px * rate + 5.0 * bits);
}

// Software encoders scale below linearly with threads: H.264 at 1080p on two threads runs about 1.7
// times as fast as on one, on four about 3.2 times.
double encoder_speed(double threads) { return threads <= 1 ? std::max(threads, 0.0) : std::pow(threads, 0.85); }

double predicted_time(const std::vector<double>& weights, std::int64_t cores, EncoderPlan plan) {
  const auto encoders = static_cast<std::size_t>(std::max<std::int64_t>(1, plan.encoders));
  const double c = static_cast<double>(std::max<std::int64_t>(1, cores));
  const double threads = plan.threads > 0 ? plan.threads : c;
  std::vector<double> running;  // the work each running encoder has left
  std::size_t next = 0;
  double now = 0;
  for (;;) {
    while (next < weights.size() && running.size() < encoders) running.push_back(std::max(0.0, weights[next++]));
    if (running.empty()) return now;
    // The encoders running share the cores when their threads outnumber them.
    const double speed = encoder_speed(threads) * std::min(1.0, c / (static_cast<double>(running.size()) * threads));
    // Time jumps to the next finish, since speeds change only when the set of running encoders
    // does.
    const auto first = std::min_element(running.begin(), running.end());
    const double step = *first / speed;
    now += step;
    for (auto& left : running) left -= step * speed;
    // Erased by position, because rounding may leave it slightly above zero; this guarantees that
    // each turn ends a clip. The line below drops those that finish together with it.
    running.erase(first);
    running.erase(std::remove_if(running.begin(), running.end(), [](double left) { return left <= 1e-12; }), running.end());
  }
}

EncoderPlan plan_encoders(std::vector<double> weights, std::int64_t cores, std::int64_t most_encoders) {
  cores = std::max<std::int64_t>(1, cores);
  double known = 0;
  std::size_t counted = 0;
  for (double w : weights)
    if (w > 0 && std::isfinite(w)) known += w, ++counted;
  // Weights of 0, 6 and 2 become 4, 6 and 2.
  const double unknown = counted ? known / static_cast<double>(counted) : 1.0;
  for (double& w : weights)
    if (!(w > 0) || !std::isfinite(w)) w = unknown;

  // Threads round up so that no core is left out: 8 cores for 3 encoders give 3 threads each, and
  // predicted_time slows those nine threads by 8/9.
  auto sharing = [&](std::int64_t encoders) { return EncoderPlan{encoders, static_cast<int>((cores + encoders - 1) / encoders)}; };
  const std::int64_t most = std::max<std::int64_t>(
      1, std::min({cores, static_cast<std::int64_t>(std::max<std::size_t>(1, weights.size())), std::max<std::int64_t>(1, most_encoders)}));
  const EncoderPlan side_by_side = sharing(most);
  if (most == 1) return side_by_side;
  const EncoderPlan alone{1, 0};
  const double one_after_another = predicted_time(weights, cores, alone);
  // A hair of slack for the rounding of equal predictions.
  if (predicted_time(weights, cores, side_by_side) <= one_after_another * (1 + 1e-9)) return side_by_side;
  EncoderPlan best = alone;
  double best_time = one_after_another;
  // Both ends, 1 and `most`, are already predicted. A tie keeps the plan with fewer encoders.
  for (std::int64_t k = 2; k < most; ++k) {
    double t = predicted_time(weights, cores, sharing(k));
    if (t < best_time * (1 - 1e-9)) best = sharing(k), best_time = t;
  }
  return best;
}

}  // namespace sidecar
