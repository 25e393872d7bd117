// A window of the app as the shell and the plugins see it; the back end implements it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/result.hpp"

namespace host {

struct PhysicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct PhysicalPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
};

// A monitor in physical pixels; `work_area` leaves out panels and docks.
struct Monitor {
  std::string name;
  PhysicalPosition position;
  PhysicalSize size;
  PhysicalPosition work_position;
  PhysicalSize work_size;
  double scale_factor = 1.0;
};

// How the window host creates a window (from the app's configuration). Sizes in logical pixels.
struct WindowSpec {
  std::string label = "main";
  std::string url = "index.html";  // a path inside the embedded front end
  std::string title;
  double width = 800, height = 600;
  double min_width = 0, min_height = 0;
  bool decorations = true;
  bool resizable = true;
  bool visible = true;
  bool focus = true;
  bool devtools = false;
  bool drag_drop = true;
  bool zoom_hotkeys = false;
  // The colour ("#rrggbb") the window and its web view show until the page paints its first frame;
  // none leaves the window host's own.
  std::optional<std::string> background;
};

// Every method may be called from any thread; the back end runs the request on the event thread and
// waits for it. Failures come back as a Result with a short text.
class Window {
 public:
  virtual ~Window() = default;

  virtual std::string label() const = 0;

  virtual Status minimize() = 0;
  virtual Status unminimize() = 0;
  virtual Status show() = 0;
  virtual Status set_focus() = 0;
  virtual Status toggle_maximize() = 0;
  virtual Status start_dragging() = 0;
  // Asks to close: the page receives a close request it may prevent.
  virtual Status close() = 0;
  // Ends the window at once (the app ends with it when it is the last one).
  virtual Status destroy() = 0;
  virtual Status set_icon_rgba(const std::vector<std::uint8_t>& rgba, std::uint32_t width, std::uint32_t height) = 0;
  // Paints the window and its web view in `color` ("#rrggbb") wherever the page leaves them uncovered.
  virtual Status set_background(const std::string& color) = 0;
  virtual Status toggle_devtools() = 0;

  virtual Result<PhysicalSize> outer_size() = 0;
  virtual Result<PhysicalSize> inner_size() = 0;
  virtual Result<PhysicalPosition> outer_position() = 0;
  virtual Result<PhysicalPosition> inner_position() = 0;
  virtual Status set_size(PhysicalSize size) = 0;
  virtual Status set_position(PhysicalPosition position) = 0;
  virtual Result<double> scale_factor() = 0;
  // The monitor that holds the window (or the nearest); none when there is no monitor at all.
  virtual Result<std::optional<Monitor>> current_monitor() = 0;
  virtual Result<std::optional<Monitor>> primary_monitor() = 0;
  virtual Result<std::vector<Monitor>> available_monitors() = 0;
  virtual Result<PhysicalPosition> cursor_position() = 0;

  struct Flags {
    bool fullscreen = false, minimized = false, maximized = false, focused = false, decorated = false,
         resizable = true, maximizable = true, minimizable = true, closable = true, visible = true,
         enabled = true, always_on_top = false;
  };
  virtual Result<Flags> flags() = 0;
  virtual Result<std::string> title() = 0;
  virtual Result<std::string> theme() = 0;  // "light" or "dark"
};

}  // namespace host
