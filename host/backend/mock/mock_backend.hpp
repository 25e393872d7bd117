// An in-process back end without a display, so the bridge, events, channels and schemes are tested
// without a window. The test thread plays the event thread: it runs posted work with run_pending().
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "backend/backend.hpp"

namespace host {

// Stands in for a real back end by keeping calls in memory: window actions append their names to a
// list, while scripts, reloads, error pages, files and dialogs go into lists a test reads back.
// Work given to post() waits in a queue until run_loop() or run_pending() takes it, and page
// messages and dialog answers run their callbacks on the test's own thread. init() must come
// first, since page messages and window closing go through the hooks it stores. One mutex guards
// the back end's private state, and callbacks run after it is released.
class MockWindow : public Window {
 public:
  explicit MockWindow(WindowSpec spec) : spec(std::move(spec)) {}
  std::string label() const override { return spec.label; }
  Status minimize() override { return record("minimize"); }
  Status unminimize() override { return record("unminimize"); }
  Status show() override { return record("show"); }
  Status set_focus() override { return record("set_focus"); }
  Status toggle_maximize() override { maximized = !maximized; return record("toggle_maximize"); }
  Status start_dragging() override { return record("start_dragging"); }
  Status close() override;
  Status destroy() override;
  // The pixels are dropped; the size alone is kept for a test to check.
  Status set_icon_rgba(const std::vector<std::uint8_t>& rgba, std::uint32_t w, std::uint32_t h) override {
    icon_width = w;
    icon_height = h;
    return record("set_icon");
  }
  Status set_background(const std::string& color) override {
    background = color;
    return record("set_background");
  }
  Status toggle_devtools() override { return record("toggle_devtools"); }
  // Outer and inner size share one field, so the window has no frame and set_size() changes both.
  Result<PhysicalSize> outer_size() override { return size; }
  Result<PhysicalSize> inner_size() override { return size; }
  Result<PhysicalPosition> outer_position() override { return position; }
  Result<PhysicalPosition> inner_position() override { return position; }
  Status set_size(PhysicalSize s) override { size = s; return record("set_size"); }
  Status set_position(PhysicalPosition p) override { position = p; return record("set_position"); }
  Result<double> scale_factor() override { return 1.0; }
  // With no monitor set this still succeeds, holding an empty optional; available_monitors() then
  // gives an empty list.
  Result<std::optional<Monitor>> current_monitor() override { return monitor; }
  Result<std::optional<Monitor>> primary_monitor() override { return monitor; }
  Result<std::vector<Monitor>> available_monitors() override {
    return monitor ? std::vector<Monitor>{*monitor} : std::vector<Monitor>{};
  }
  Result<PhysicalPosition> cursor_position() override { return PhysicalPosition{}; }
  Result<Flags> flags() override { Flags f; f.maximized = maximized; return f; }
  Result<std::string> title() override { return spec.title; }
  Result<std::string> theme() override { return std::string("light"); }

  // Gives success each time, so window actions can end with it; the names stay in call order, as
  // "close" then "destroy" for a close that goes through.
  Status record(const char* what) {
    std::lock_guard lock(mu);
    calls.emplace_back(what);
    return {};
  }

  WindowSpec spec;
  // Not owned: the back end must outlive calls to close() and destroy(). Null for a window made
  // without create_window(), which then runs no hooks.
  class MockBackend* backend = nullptr;
  // Guards `calls` alone; the other fields are read and written without it.
  std::mutex mu;
  std::vector<std::string> calls;
  PhysicalSize size{1180, 1000};
  PhysicalPosition position{};
  std::optional<Monitor> monitor;
  bool maximized = false;
  bool destroyed = false;
  std::string background;
  std::uint32_t icon_width = 0, icon_height = 0;
};

// Holds the windows by label and what the host asked of them. Methods that return lists return
// copies, so a test can walk them while other threads add more.
class MockBackend : public Backend, public std::enable_shared_from_this<MockBackend> {
 public:
  Status init(BackendHooks h, PageSetup p) override {
    hooks = std::move(h);
    page = std::move(p);
    return {};
  }
  Result<std::shared_ptr<Window>> create_window(const WindowSpec& spec) override {
    auto w = std::make_shared<MockWindow>(spec);
    w->backend = this;
    std::lock_guard lock(mu_);
    // A second window with the same label takes the first one's place in the map; the first lives
    // on while someone holds it.
    windows_[spec.label] = w;
    return std::static_pointer_cast<Window>(w);
  }
  std::shared_ptr<Window> window(const std::string& label) override {
    std::lock_guard lock(mu_);
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second;
  }
  // In label order, as the map sorts them, not in order of creation.
  std::vector<std::shared_ptr<Window>> windows() override {
    std::lock_guard lock(mu_);
    std::vector<std::shared_ptr<Window>> out;
    for (auto& [k, w] : windows_) out.push_back(w);
    return out;
  }
  // The same look-up as window(), but with the mock type, so a test can read `calls` or set
  // `monitor`.
  std::shared_ptr<MockWindow> mock_window(const std::string& label) {
    std::lock_guard lock(mu_);
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second;
  }
  void eval(const std::string& webview, std::string script) override {
    std::lock_guard lock(mu_);
    scripts_.push_back({webview, std::move(script)});
    // Wakes all waiters because run_loop() and wait_for_scripts() share this condition variable
    // with different conditions; waking just one could pick the wrong one.
    cv_.notify_all();
  }
  void send_file(const std::string& webview, std::shared_ptr<FileHandle> file, std::uint64_t ok_id,
                 std::uint64_t err_id, std::string shown_path, std::function<void(bool)> done) override {
    {
      std::lock_guard lock(mu_);
      if (takes_files) files_.push_back(SentFile{webview, std::move(file), ok_id, err_id, std::move(shown_path)});
      cv_.notify_all();
    }
    // Outside the lock, so the callback may call back into this object, such as eval(), without
    // deadlock. False means the file was not kept.
    done(takes_files);
  }
  void post(std::function<void()> fn) override {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(fn));
    cv_.notify_all();
  }
  void reload(const std::string& webview) override {
    std::lock_guard lock(mu_);
    reloads_.push_back(webview);
  }
  void show_error_page(const std::string& webview, const ErrorPage& p) override {
    std::lock_guard lock(mu_);
    error_pages_.push_back({webview, p});
  }
  int run_loop() override {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return quit_ || !queue_.empty(); });
      // Quitting waits for an empty queue: with two functions queued when quit(3) is called, both
      // run and then 3 is returned.
      if (quit_ && queue_.empty()) return exit_code_;
      auto fn = std::move(queue_.front());
      queue_.pop_front();
      // The function may itself call post() or quit(), which take the same mutex.
      lock.unlock();
      fn();
      lock.lock();
    }
  }
  void quit(int code) override {
    std::lock_guard lock(mu_);
    quit_ = true;
    exit_code_ = code;
    cv_.notify_all();
  }

  // Test helpers -----------------------------------------------------------------------------------
  // Runs posted work on the calling thread until none is left.
  void run_pending() {
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard lock(mu_);
        if (queue_.empty()) return;
        fn = std::move(queue_.front());
        queue_.pop_front();
      }
      fn();
    }
  }
  // A page message as the web view would deliver it; by default from the app's own page.
  void page_message(const std::string& webview, const std::string& message, std::string page_uri = {}) {
    if (page_uri.empty()) page_uri = page.app_scheme + "://localhost/index.html";
    hooks.on_message(webview, message, page_uri);
  }
  std::vector<std::string> scripts() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (auto& s : scripts_) out.push_back(s.second);
    return out;
  }
  // Waits until `count` scripts were evaluated (answers may come from other threads).
  bool wait_for_scripts(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    // `count` is the total since the back end was made, as scripts are not cleared: after three,
    // waiting for one more means passing 4. False on timeout.
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return scripts_.size() >= count; });
  }
  std::vector<std::string> reloads() {
    std::lock_guard lock(mu_);
    return reloads_;
  }
  std::vector<std::pair<std::string, ErrorPage>> error_pages() {
    std::lock_guard lock(mu_);
    return error_pages_;
  }
  // True as soon as quit() is called, even with work still queued.
  bool exited() {
    std::lock_guard lock(mu_);
    return quit_;
  }
  int exit_code() {
    std::lock_guard lock(mu_);
    return exit_code_;
  }

  // Dialogs stay open, as a user would leave them, until the test answers them in the order shown.
  struct FileDialogShown {
    FileDialogKind kind;
    FileDialogOptions options;
    std::function<void(Result<std::vector<std::string>>)> done;
  };
  struct MessageShown {
    MessageDialogOptions options;
    std::function<void(Result<std::string>)> done;
  };
  void choose_files(FileDialogKind kind, const FileDialogOptions& options,
                    std::function<void(Result<std::vector<std::string>>)> done) override {
    std::lock_guard lock(mu_);
    // Only stored here; `done` runs when close_file_dialog() reaches this entry.
    file_dialogs.push_back({kind, options, std::move(done)});
  }
  void show_message(const MessageDialogOptions& options, std::function<void(Result<std::string>)> done) override {
    std::lock_guard lock(mu_);
    messages.push_back({options, std::move(done)});
  }
  // Closes the oldest open file dialog with `paths` chosen (none: cancelled). False when none is open.
  bool close_file_dialog(std::vector<std::string> paths) {
    std::function<void(Result<std::vector<std::string>>)> done;
    {
      std::lock_guard lock(mu_);
      if (file_dialogs.empty()) return false;
      done = std::move(file_dialogs.front().done);
      // Removed before the callback runs, so a dialog opened from inside it joins the end of the
      // list and is not mistaken for this one.
      file_dialogs.erase(file_dialogs.begin());
    }
    // An empty list is passed on as a successful result, not as an error.
    done(std::move(paths));
    return true;
  }
  // Closes the oldest open message box with `button` pressed. False when none is open.
  bool close_message(std::string button) {
    std::function<void(Result<std::string>)> done;
    {
      std::lock_guard lock(mu_);
      if (messages.empty()) return false;
      done = std::move(messages.front().done);
      messages.erase(messages.begin());
    }
    done(std::move(button));
    return true;
  }
  // Files handed to a page's process (send_file), when the page takes them (`takes_files`).
  struct SentFile {
    std::string webview;
    std::shared_ptr<FileHandle> file;
    std::uint64_t ok_id, err_id;
    std::string shown_path;
  };
  // The copies share the file handles, so holding the result keeps those files' handles alive.
  std::vector<SentFile> sent_files() {
    std::lock_guard lock(mu_);
    return files_;
  }

  BackendHooks hooks;
  PageSetup page;
  std::vector<FileDialogShown> file_dialogs;  // open file dialogs, oldest first
  std::vector<MessageShown> messages;         // open message boxes, oldest first
  // Decides both whether send_file() keeps the file and what it reports; set it before the call
  // under test.
  bool takes_files = false;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::shared_ptr<MockWindow>> windows_;
  std::vector<std::pair<std::string, std::string>> scripts_;
  std::vector<SentFile> files_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::string> reloads_;
  std::vector<std::pair<std::string, ErrorPage>> error_pages_;
  bool quit_ = false;
  int exit_code_ = 0;
};

// Defined down here because it needs the whole of MockBackend. A true answer from the close hook
// keeps the window open, with just "close" recorded; with false or no hook it goes on to
// destroy().
inline Status MockWindow::close() {
  record("close");
  if (backend && backend->hooks.on_close_requested && backend->hooks.on_close_requested(spec.label)) return {};
  return destroy();
}

// Skips the close hook, so it can't be refused. The window stays in the back end's map, where a
// test can still find it and read `destroyed`.
inline Status MockWindow::destroy() {
  record("destroy");
  destroyed = true;
  if (backend && backend->hooks.on_all_windows_closed) backend->hooks.on_all_windows_closed();
  return {};
}

}  // namespace host
