// How a run's encodes share the cores: how many encoders run side by side and how many threads each
// gets, chosen from each clip's weight (its share of the work) so that the run never takes longer than
// the same clips one after another, each with every core. An encoder's threads are fixed for its whole
// encode (a software encoder's output depends on them), so the cores a finished encoder leaves are
// idle until another clip starts: a plan that puts a heavy clip beside light ones pays for it.
#pragma once

#include <cstdint>
#include <vector>

namespace sidecar {

struct EncoderPlan {
  std::int64_t encoders = 1;
  int threads = 1;  // each encoder's; 0 leaves it to the encoder, which then takes every core
  bool operator==(const EncoderPlan&) const = default;
};

// The work of encoding a clip, in pixels: its length times its pixel rate, plus its source's bit rate
// weighed as five pixels a bit (a noisy clip costs an encoder several times what a clean one of the
// same size and length does, and its source says so in its bit rate). Unknown parts (0) take a
// 1080p, 30 fps picture and no bits; an unknown length gives 0, an unknown weight.
double clip_weight(double seconds, std::int64_t pixels, double fps, double bits_per_second);

// The relative speed of one encoder on `threads` threads against one thread, each on a core of its own.
double encoder_speed(double threads);

// The predicted time of a run (in units of work a one-thread encoder does in a second): the clips start
// in their order on the plan's encoders as encoders come free; the encoders running share the cores
// when their threads outnumber them.
double predicted_time(const std::vector<double>& weights, std::int64_t cores, EncoderPlan plan);

// The plan for clips of these weights (in the order they start; an unknown weight, 0 or less, counts as
// the mean of the known ones, all alike when none is known) on `cores` cores, with no more than
// `most_encoders` side by side (what the memory holds). One encoder for every core (no more than
// there are clips), the cores shared evenly, unless that is predicted to take longer than the clips
// one after another with every core: then the fastest of the plans with fewer encoders, each with
// its share of the cores, where one encoder is left its own threading (as FFmpeg run by hand
// threads it: H.264 with half again as many threads as cores, which keeps them busier than one each).
EncoderPlan plan_encoders(std::vector<double> weights, std::int64_t cores, std::int64_t most_encoders);

}  // namespace sidecar
