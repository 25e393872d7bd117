// The window fit: the worked cases, the cases that change nothing, and the four warnings.
#include "window_fit.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "host/log.hpp"

namespace vorn {

namespace {

using host::make_error;
using host::Monitor;
using host::PhysicalPosition;
using host::PhysicalSize;
using host::Result;
using host::Status;

// A headless window: answers from fields, records size and position requests, fails on demand.
class FakeWindow : public host::Window {
 public:
  // Left empty, it makes current_monitor succeed with no monitor, which the tests hold apart from
  // monitor_error, where the call itself fails.
  std::optional<Monitor> monitor;
  PhysicalSize size;
  PhysicalPosition position;
  // An empty string lets the matching call succeed; any other text makes it fail with that text as
  // the error.
  std::string monitor_error, size_error, resize_error, move_error;
  // Counts of attempts, not of successes: a refused request is counted too.
  int resizes = 0, moves = 0;

  std::string label() const override { return "main"; }
  Status minimize() override { return {}; }
  Status unminimize() override { return {}; }
  Status show() override { return {}; }
  Status set_focus() override { return {}; }
  Status toggle_maximize() override { return {}; }
  Status start_dragging() override { return {}; }
  Status close() override { return {}; }
  Status destroy() override { return {}; }
  Status set_icon_rgba(const std::vector<std::uint8_t>&, std::uint32_t, std::uint32_t) override { return {}; }
  Status set_background(const std::string&) override { return {}; }
  Status toggle_devtools() override { return {}; }
  Result<PhysicalSize> outer_size() override {
    if (!size_error.empty()) return make_error(size_error);
    return size;
  }
  Result<PhysicalSize> inner_size() override { return size; }
  Result<PhysicalPosition> outer_position() override { return position; }
  Result<PhysicalPosition> inner_position() override { return position; }
  Status set_size(PhysicalSize s) override {
    // Counting comes before the error check, so the "resize" row can expect one attempt although
    // the size stays as it was.
    ++resizes;
    if (!resize_error.empty()) return make_error(resize_error);
    size = s;
    return {};
  }
  Status set_position(PhysicalPosition p) override {
    ++moves;
    if (!move_error.empty()) return make_error(move_error);
    position = p;
    return {};
  }
  Result<double> scale_factor() override { return 1.0; }
  Result<std::optional<Monitor>> current_monitor() override {
    if (!monitor_error.empty()) return make_error(monitor_error);
    return monitor;
  }
  Result<std::optional<Monitor>> primary_monitor() override { return monitor; }
  Result<std::vector<Monitor>> available_monitors() override { return std::vector<Monitor>{}; }
  Result<PhysicalPosition> cursor_position() override { return PhysicalPosition{}; }
  Result<Flags> flags() override { return Flags{}; }
  Result<std::string> title() override { return std::string("Vorn Suite"); }
  Result<std::string> theme() override { return std::string("light"); }
};

// The whole monitor is 40 taller than its work area, so a fit that measured against the monitor
// would miss the expected heights: a 728 work area sits in a 768 monitor, and 768 is not 728.
Monitor work_area(std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h) {
  Monitor m;
  m.work_position = {x, y};
  m.work_size = {w, h};
  m.position = {x, y};
  m.size = {w, h + 40};
  return m;
}

// Sends the process's log records to a file of its own while a test runs.
class LogCapture {
 public:
  // The process id in the folder name keeps test processes running side by side apart. Within one
  // process every instance uses the same folder, so only one may live at a time; clearing it first
  // drops records left by an earlier run.
  LogCapture() {
    dir_ = std::filesystem::temp_directory_path() / ("window-fit-log-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    auto file = std::make_unique<host::log::RotatingFile>(dir_ / "fit.log", host::log::kMaxFileSize);
    EXPECT_TRUE(file->open().ok());
    host::log::install(host::log::Sink{host::log::Level::Info, false, std::move(file)});
  }
  ~LogCapture() {
    // The sink is uninstalled before its folder is deleted, so later records are not sent to a
    // file that is going away.
    host::log::uninstall();
    std::filesystem::remove_all(dir_);
  }
  std::string text() const {
    std::ifstream in(dir_ / "fit.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  std::filesystem::path dir_;
};

}  // namespace

// Each row gives the work area, the window's size before the fit, whether a change is due, and the
// size and position expected afterwards. Rows that expect no change check the request counts
// alone, so their trailing zeros are never compared.
TEST(WindowFit, WorkedCasesShrinkAndCentreInTheWorkArea) {
  struct Case {
    std::int32_t x, y;
    std::uint32_t width, height, w, h;
    bool changes;
    std::uint32_t nw, nh;
    std::int32_t px, py;
  };
  // The expected x is the work area's left edge plus half the spare width, rounded down: 1366 -
  // 1180 leaves 186, giving 93, while 1366 - 1181 leaves 185, giving 92. In the last row
  // 2147483000 + 1500 passes the largest 32-bit value, so 2147483647 is expected.
  const Case cases[] = {
      {0, 0, 1920, 1040, 1180, 1000, false, 0, 0, 0, 0},
      {0, 0, 1920, 1040, 1770, 1500, true, 1770, 1040, 75, 0},
      {0, 0, 1366, 728, 1180, 1000, true, 1180, 728, 93, 0},
      {0, 0, 1366, 728, 1181, 1000, true, 1181, 728, 92, 0},
      {-1280, 0, 1280, 984, 1475, 1250, true, 1280, 984, -1280, 0},
      {1920, 0, 1280, 720, 1180, 1000, true, 1180, 720, 1970, 0},
      // Taller but not wider: keeps its width, centred on both axes.
      {100, 50, 1600, 800, 1000, 900, true, 1000, 800, 400, 50},
      // A work area at the edge of the coordinate range: the position is held at the edge, not wrapped.
      {2147483000, -2147483000, 4000, 600, 1000, 900, true, 1000, 600, 2147483647, -2147483000},
  };
  for (const auto& c : cases) {
    FakeWindow win;
    win.monitor = work_area(c.x, c.y, c.width, c.height);
    win.size = {c.w, c.h};
    // No row expects this position, so a fit that resized without moving would fail the
    // comparison.
    win.position = {7, 9};
    fit_window(win);
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " in " + std::to_string(c.width) + "x" +
                 std::to_string(c.height));
    if (!c.changes) {
      EXPECT_EQ(win.resizes + win.moves, 0);
      continue;
    }
    EXPECT_EQ(win.size.width, c.nw);
    EXPECT_EQ(win.size.height, c.nh);
    EXPECT_EQ(win.position.x, c.px);
    EXPECT_EQ(win.position.y, c.py);
  }
}

// Four windows share one log capture, so the final check shows that none of them caused a record.
// Width and height are zeroed in separate windows because either alone must stop the fit.
TEST(WindowFit, LeavesAloneAWindowThatFitsOrAnEmptyWorkAreaOrNoMonitor) {
  LogCapture log;
  FakeWindow fits;  // fits, though partly outside the work area
  fits.monitor = work_area(0, 0, 1920, 1040);
  fits.size = {1180, 1000};
  // At this position the window reaches 2680 by 1900, well past the 1920 by 1040 work area, yet
  // only its size counts and it must not be moved.
  fits.position = {1500, 900};
  fit_window(fits);
  FakeWindow zero_width;
  zero_width.monitor = work_area(0, 0, 0, 1040);
  zero_width.size = {1180, 1000};
  fit_window(zero_width);
  FakeWindow zero_height;
  zero_height.monitor = work_area(0, 0, 1920, 0);
  zero_height.size = {1180, 1000};
  fit_window(zero_height);
  FakeWindow no_monitor;
  no_monitor.size = {1180, 1000};
  fit_window(no_monitor);
  for (auto* w : {&fits, &zero_width, &zero_height, &no_monitor}) EXPECT_EQ(w->resizes + w->moves, 0);
  EXPECT_EQ(fits.position.x, 1500);
  EXPECT_EQ(log.text(), "");
}

// Every row starts from a window that needs both a resize and a move, then breaks one call. The
// two counts therefore show how far the fit went: 0 and 0 before any change, 1 and 0 after a
// refused resize, 1 and 1 after a refused move.
TEST(WindowFit, EachFailureIsOneWarningAndStopsWhereTheFitStops) {
  struct Case {
    const char* label;
    void (*arrange)(FakeWindow&);
    const char* warning;
    int resizes, moves;
  };
  const Case cases[] = {
      {"monitor", [](FakeWindow& w) { w.monitor_error = "display gone"; }, "window fit: no monitor: display gone", 0, 0},
      {"size", [](FakeWindow& w) { w.size_error = "no frame"; }, "window fit: no window size: no frame", 0, 0},
      {"resize", [](FakeWindow& w) { w.resize_error = "refused"; }, "window fit: resize failed: refused", 1, 0},
      {"move", [](FakeWindow& w) { w.move_error = "refused"; }, "window fit: move failed: refused", 1, 1},
  };
  for (const auto& c : cases) {
    // A new capture for each row starts with an empty file, so the line count covers this row's
    // records alone.
    LogCapture log;
    FakeWindow win;
    win.monitor = work_area(0, 0, 1366, 728);
    win.size = {1180, 1000};
    c.arrange(win);
    fit_window(win);
    EXPECT_EQ(win.resizes, c.resizes) << c.label;
    EXPECT_EQ(win.moves, c.moves) << c.label;
    // The line count is asserted, not just expected, so a mismatch ends the whole test and skips
    // the remaining rows.
    std::string text = log.text();
    // One line: "[date][time][app_lib::window_fit][WARN] <warning>\n"
    ASSERT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    EXPECT_NE(text.find("][app_lib::window_fit][WARN] " + std::string(c.warning) + "\n"), std::string::npos) << text;
    // Only the "move" row has both counts at 1. Its resize from 1000 to 728 had already succeeded,
    // and the fit must not undo it.
    if (c.resizes == 1 && c.moves == 1) {
      EXPECT_EQ(win.size.height, 728u) << "the new size stays after a failed move";
    }
  }
}

}  // namespace vorn
