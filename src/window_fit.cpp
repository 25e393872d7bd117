// Shrinks and centres the window "main" when it reaches past its monitor's work area.
#include "window_fit.hpp"

#include <algorithm>
#include <string>

#include "host/log.hpp"

namespace vorn {

namespace {
constexpr const char* kTarget = "app_lib::window_fit";
}

std::optional<FitPlan> plan_window_fit(std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height,
                                       std::uint32_t w, std::uint32_t h) {
  if (width == 0 || height == 0) return std::nullopt;
  if (w <= width && h <= height) return std::nullopt;
  FitPlan plan;
  plan.width = std::min(w, width);
  plan.height = std::min(h, height);
  // In 64-bit signed arithmetic the sum cannot wrap; a work area always lies inside the 32-bit
  // desktop, so the result fits the position type.
  std::int64_t px = std::int64_t{x} + (std::int64_t{width} - std::int64_t{plan.width}) / 2;
  std::int64_t py = std::int64_t{y} + (std::int64_t{height} - std::int64_t{plan.height}) / 2;
  plan.x = static_cast<std::int32_t>(std::clamp<std::int64_t>(px, INT32_MIN, INT32_MAX));
  plan.y = static_cast<std::int32_t>(std::clamp<std::int64_t>(py, INT32_MIN, INT32_MAX));
  return plan;
}

void fit_window(host::Window& window) {
  auto monitor = window.current_monitor();
  if (!monitor) {
    host::log::warn(kTarget, "window fit: no monitor: " + monitor.error());
    return;
  }
  if (!monitor->has_value()) return;
  const host::Monitor& m = **monitor;
  auto size = window.outer_size();
  if (!size) {
    host::log::warn(kTarget, "window fit: no window size: " + size.error());
    return;
  }
  auto plan = plan_window_fit(m.work_position.x, m.work_position.y, m.work_size.width, m.work_size.height,
                              size->width, size->height);
  if (!plan) return;
  if (auto s = window.set_size(host::PhysicalSize{plan->width, plan->height}); !s) {
    host::log::warn(kTarget, "window fit: resize failed: " + s.error());
    return;
  }
  if (auto s = window.set_position(host::PhysicalPosition{plan->x, plan->y}); !s) {
    host::log::warn(kTarget, "window fit: move failed: " + s.error());
  }
}

}  // namespace vorn
