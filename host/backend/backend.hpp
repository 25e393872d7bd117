// The window host's back end: the one place that knows the windowing toolkit. Internal to the host.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host/assets.hpp"
#include "host/dialogs.hpp"
#include "host/file_handle.hpp"
#include "host/result.hpp"
#include "host/scheme.hpp"
#include "host/window.hpp"

namespace host {

class App;

// What the back end reports to the framework core. Every hook runs on the event thread.
struct BackendHooks {
  // A page posted a bridge message; `page_uri` is the address of the page that posted it.
  std::function<void(const std::string& webview, const std::string& message, const std::string& page_uri)> on_message;
  // A page started loading in a web view (listeners and per-page resources can be dropped).
  std::function<void(const std::string& webview)> on_page_load;
  // The window was asked to close (user or command). Return true to keep it open (the page decides).
  std::function<bool(const std::string& window)> on_close_requested;
  // Files were dropped on (or dragged over) a window: kind is "enter", "over", "drop" or "leave".
  std::function<void(const std::string& window, const std::string& kind, const std::vector<std::string>& paths,
                     double x, double y)>
      on_drag_drop;
  // The page tried to go to a web address (a link or window.open); it stays where it is.
  std::function<void(const std::string& uri)> on_external_navigation;
  // The last window was destroyed.
  std::function<void()> on_all_windows_closed;
  // The process that ran a web view's page ended on its own (crashed, or ended for using too much
  // memory); `reason` says which. The view shows nothing until it is reloaded.
  std::function<void(const std::string& webview, const std::string& reason)> on_web_process_gone;
};

// What a window shows in place of a page that cannot be shown: texts and a button that closes it.
struct ErrorPage {
  std::string title;
  std::string message;
  std::string close_label;
};

// Where the page comes from and what it may load.
struct PageSetup {
  std::string app_scheme = "app";   // the page is served as <app_scheme>://localhost/...
  std::string program_name;         // the name the program gives a web driver's session
  SchemeHandler app_handler;         // answers every request on the app origin
  std::map<std::string, SchemeHandler> schemes;  // further custom schemes ("media", "asset")
  std::vector<std::string> user_scripts;  // run at document start in every page, in order
  std::string profile_dir;                // web view data (local storage) kept between runs
  bool allow_automation = false;          // accept a WebDriver session (end-to-end tests only)
  RgbaImage default_icon;                 // the icon of every window the page has not given its own
  std::vector<std::string> languages;     // the page's preferred languages (navigator.languages), first first
};

// A back end also shows the desktop's dialogs (host/dialogs.hpp) above its windows.
class Backend : public Dialogs {
 public:
  ~Backend() override = default;

  // Prepares the toolkit on the main thread. Fails when there is no display.
  virtual Status init(BackendHooks hooks, PageSetup page) = 0;
  // Creates a window with its web view and loads its page. Event thread.
  virtual Result<std::shared_ptr<Window>> create_window(const WindowSpec& spec) = 0;
  virtual std::shared_ptr<Window> window(const std::string& label) = 0;
  virtual std::vector<std::shared_ptr<Window>> windows() = 0;
  // Runs a script in a web view's page. Any thread.
  virtual void eval(const std::string& webview, std::string script) = 0;
  // Hands a page the bytes of an open regular file as a call's answer, read in the page's own
  // process: the page's callback `ok_id` gets them as an ArrayBuffer (`err_id` a read error).
  // `done(true)` once the page's process took the file, `done(false)` when it cannot take files (the
  // caller then answers another way); on the event thread. Any thread (on the event thread it sends
  // at once).
  virtual void send_file(const std::string& webview, std::shared_ptr<FileHandle> file, std::uint64_t ok_id,
                         std::uint64_t err_id, std::string shown_path, std::function<void(bool)> done) {
    done(false);
  }
  // Runs `fn` on the event thread. Any thread.
  virtual void post(std::function<void()> fn) = 0;
  // Loads a web view's page again (after its process ended). Event thread.
  virtual void reload(const std::string& webview) = 0;
  // Puts a plain page of the toolkit's own in place of a web view, whose button closes the window.
  // Event thread.
  virtual void show_error_page(const std::string& webview, const ErrorPage& page) = 0;
  // Runs the event loop until quit; returns the exit code.
  virtual int run_loop() = 0;
  // Ends the loop. Any thread.
  virtual void quit(int code) = 0;
};

// The WebKitGTK back end.
std::shared_ptr<Backend> make_gtk_backend();

}  // namespace host
