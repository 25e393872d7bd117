// Internal to the GTK back end: the back end (event loop, web context, window list) and its windows
// (a GTK window with one web view each). gtk_backend.cpp holds the first, gtk_window.cpp the second.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <array>
#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "backend/backend.hpp"
#include "backend/gtk/gtk_dialogs.hpp"
#include "backend/gtk/gtk_object.hpp"

namespace host::gtk {

class GtkBackend;

class GtkHostWindow : public Window, public std::enable_shared_from_this<GtkHostWindow> {
 public:
  GtkHostWindow(GtkBackend* backend, WindowSpec spec) : backend_(backend), spec_(std::move(spec)) {}

  std::string label() const override { return spec_.label; }

  Status minimize() override;
  Status unminimize() override;
  Status show() override;
  Status set_focus() override;
  Status toggle_maximize() override;
  Status start_dragging() override;
  Status close() override;
  Status destroy() override;
  Status set_icon_rgba(const std::vector<std::uint8_t>& rgba, std::uint32_t width, std::uint32_t height) override;
  Status set_background(const std::string& color) override;
  Status toggle_devtools() override;
  Result<PhysicalSize> outer_size() override;
  Result<PhysicalSize> inner_size() override { return outer_size(); }
  Result<PhysicalPosition> outer_position() override;
  Result<PhysicalPosition> inner_position() override { return outer_position(); }
  Status set_size(PhysicalSize size) override;
  Status set_position(PhysicalPosition pos) override;
  Result<double> scale_factor() override;
  Result<std::optional<Monitor>> current_monitor() override;
  Result<std::optional<Monitor>> primary_monitor() override;
  Result<std::vector<Monitor>> available_monitors() override;
  Result<PhysicalPosition> cursor_position() override;
  Result<Flags> flags() override;
  Result<std::string> title() override;
  Result<std::string> theme() override;

  // Builds the window and its view and starts loading the page. Event thread.
  Status create(WebKitWebContext* context, const std::vector<std::string>& scripts, const std::string& page_url,
                bool automation);

  // Loads the page again in the same view (WebKit starts a new web process for it). Event thread.
  void reload();

  // Replaces the web view with a plain page of GTK's own: a title, a message and a button that
  // closes the window. Nothing of the page is left to ask before closing. Event thread.
  void show_error_page(const ErrorPage& page);

  // The web view; null once the window is gone or an error page replaced it. Event thread.
  WebKitWebView* view() const { return view_; }

 private:
  // Runs `fn` on the event thread and waits for its answer; fails when the window is gone.
  template <class F>
  auto on_main(F fn) -> decltype(fn());
  int scale() const;
  void note_press(GdkEventButton* e);
  void connect_signals();
  // Paints the window and its web view in `color` where the page does not (before its first frame).
  Status paint_background(const std::string& color);

  static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self);
  static gboolean on_button_press(GtkWidget*, GdkEventButton* e, gpointer self);
  static gboolean on_view_input(GtkWidget*, GdkEvent* e, gpointer self);
  static void on_key_taken(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer self);
  static gboolean on_keys_late(gpointer self);
  // Asks the page for a reply, which comes after every key the view has handed it so far.
  void ping_for_keys();
  void on_key_ping_answered();
  // Stops waiting for keys the page may never take and lets the held input go on.
  void give_up_waiting(const std::string& why);
  // Hands the held input to the view in order, up to a pointer press that still has keys to wait for.
  void pass_held_input();
  // Forgets the held input (the view is gone) and the keys waited for.
  void drop_held_input();
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer self);
  static gboolean on_key_press(GtkWidget*, GdkEventKey* e, gpointer self);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static gboolean on_drag_motion(GtkWidget*, GdkDragContext*, gint x, gint y, guint, gpointer self);
  static void on_drag_leave(GtkWidget*, GdkDragContext*, guint, gpointer self);
  static void on_drag_data_received(GtkWidget*, GdkDragContext*, gint x, gint y, GtkSelectionData* data, guint, guint,
                                    gpointer self);

  GtkBackend* backend_;
  WindowSpec spec_;
  // The widgets belong to the event thread. Other threads ask `open_` whether the window still
  // stands before they hand work to the event thread.
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::atomic<bool> open_{false};
  GObjectPtr<GtkCssProvider> background_css_;  // the window's background, once one was given
  std::optional<GdkRGBA> painted_background_;  // the colour last painted, to leave an unchanged one alone
  GObjectPtr<GtkWidget> retired_view_;  // the view an error page replaced, released with the window
  bool drag_inside_ = false;  // files are being dragged over the view (between enter and leave/drop)
  bool inspector_open_ = false;
  bool press_valid_ = false;
  double press_root_x_ = 0, press_root_y_ = 0;
  guint32 press_time_ = 0;
  // Keys handed to the view and keys the page has taken (its keydown seen): a pointer press waits
  // while the page is behind, with the input after it held in `held_input_` (see gtk_window.cpp).
  std::uint64_t keys_sent_ = 0;
  std::uint64_t keys_taken_ = 0;
  std::deque<std::unique_ptr<GdkEvent, void (*)(GdkEvent*)>> held_input_;
  // The last key events handed to the view, to know the view's own return of one it left unhandled.
  struct KeySeen {
    GdkEventType type = GDK_NOTHING;
    guint32 time = 0;
    guint16 keycode = 0;
    guint keyval = 0;
    guint state = 0;
    bool operator==(const KeySeen& o) const;
  };
  std::array<KeySeen, 256> keys_seen_{};
  std::size_t keys_seen_next_ = 0;
  guint keys_late_timer_ = 0;  // runs while a press waits: checks on a page that takes no key for a while
  std::uint64_t keys_taken_total_ = 0;  // every key the page told of (keys_taken_ stops at keys_sent_)
  std::uint64_t keys_taken_at_ping_ = 0;
  gint64 last_key_taken_us_ = 0;  // monotonic time of the page's last key, or of the press's start
  bool key_ping_out_ = false;
  int quiet_pings_ = 0;  // replies in a row with no key taken
  bool passing_held_ = false;  // true while held input is being handed to the view
};

class GtkBackend : public Backend {
 public:
  Status init(BackendHooks hooks, PageSetup page) override;
  Result<std::shared_ptr<Window>> create_window(const WindowSpec& spec) override;
  std::shared_ptr<Window> window(const std::string& label) override { return find(label); }
  std::vector<std::shared_ptr<Window>> windows() override;
  void eval(const std::string& webview, std::string script) override;
  void send_file(const std::string& webview, std::shared_ptr<FileHandle> file, std::uint64_t ok_id,
                 std::uint64_t err_id, std::string shown_path, std::function<void(bool)> done) override;
  void reload(const std::string& webview) override;
  void show_error_page(const std::string& webview, const ErrorPage& page) override;
  void choose_files(FileDialogKind kind, const FileDialogOptions& options,
                    std::function<void(Result<std::vector<std::string>>)> done) override;
  void show_message(const MessageDialogOptions& options, std::function<void(Result<std::string>)> done) override;
  void post(std::function<void()> fn) override;
  int run_loop() override;
  void quit(int code) override;

  // What the windows report and ask of their back end.
  const BackendHooks& hooks() const { return hooks_; }
  std::shared_ptr<GtkHostWindow> find(const std::string& label);
  // A window's end: it leaves the list; the last one's end is reported. Event thread.
  void forget(const std::string& label);
  // Whether `uri` is a page of the app's own scheme.
  bool is_app_uri(const std::string& uri) const;

 private:
  static gboolean drain(gpointer self);
  static gboolean on_unix_signal(gpointer self);
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self);
  static WebKitWebView* on_automation_create_web_view(WebKitAutomationSession*, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self);
  friend class GtkHostWindow;  // the windows connect the navigation policy to their views

  BackendHooks hooks_;
  PageSetup page_;
  GtkDialogs dialogs_;
  std::string module_dir_;  // see page_bytes_module_dir(); empty: the page's process takes no files
  GObjectPtr<WebKitWebContext> context_;
  std::mutex windows_mu_;
  std::map<std::string, std::shared_ptr<GtkHostWindow>> windows_;
  std::mutex queue_mu_;
  std::deque<std::function<void()>> queue_;
  bool wakeup_pending_ = false;
  int exit_code_ = 0;
};

}  // namespace host::gtk
