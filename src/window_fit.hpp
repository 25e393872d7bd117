// Fits the window "main" to the work area of its monitor once at start-up: a window larger than
// the work area on either axis is shrunk to it and centred in it; a window that fits is left alone.
#pragma once

#include <cstdint>
#include <optional>

#include "host/app.hpp"
#include "host/window.hpp"

namespace vorn {

// A rectangle and a size in physical pixels, as the fit computes with them.
struct FitPlan {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::int32_t x = 0;
  std::int32_t y = 0;
};

// The new size and position for a window of `w` by `h` on a work area at (`x`, `y`) of `width` by
// `height`; none when the window should stay as it is (it fits, or the work area is empty).
std::optional<FitPlan> plan_window_fit(std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height,
                                       std::uint32_t w, std::uint32_t h);

// Fits one window; every failure is a warning record with the target "app_lib::window_fit".
// Call on the event thread.
void fit_window(host::Window& window);

// Fits the window "main" of the app, when there is one. Event thread; never fails.
inline void fit_window_to_monitor(host::App& app) {
  if (auto window = app.get_window("main")) fit_window(*window);
}

}  // namespace vorn
