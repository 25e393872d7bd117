// The WebKitGTK back end: GTK windows with one web view each, custom schemes, the script-message
// bridge, navigation policy, drag and drop, and the event loop.
#include <gio/gunixfdlist.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "backend/backend.hpp"
#include "backend/gtk/gtk_dialogs.hpp"
#include "backend/gtk/gtk_schemes.hpp"
#include "host/log.hpp"
#include "backend/gtk/page_bytes_message.hpp"
#include "host/paths.hpp"

namespace host {

namespace {

std::thread::id g_main_thread;

bool on_main_thread() { return std::this_thread::get_id() == g_main_thread; }

class GtkBackend;

}  // namespace

bool on_gtk_main_thread() { return on_main_thread(); }

namespace {

// ---- Window -------------------------------------------------------------------------------------------

class GtkHostWindow : public Window, public std::enable_shared_from_this<GtkHostWindow> {
 public:
  GtkHostWindow(GtkBackend* backend, WindowSpec spec) : backend_(backend), spec_(std::move(spec)) {}

  std::string label() const override { return spec_.label; }

  GtkWindow* gtk_window() const { return window_; }
  WebKitWebView* view() const { return view_; }

  template <class F>
  auto on_main(F fn) -> decltype(fn());

  Status minimize() override {
    return on_main([&]() -> Status { gtk_window_iconify(window_); return {}; });
  }
  Status unminimize() override {
    return on_main([&]() -> Status { gtk_window_deiconify(window_); return {}; });
  }
  Status show() override {
    return on_main([&]() -> Status { gtk_widget_show(GTK_WIDGET(window_)); return {}; });
  }
  Status set_focus() override {
    return on_main([&]() -> Status {
      gtk_window_present_with_time(window_, GDK_CURRENT_TIME);
      gtk_widget_grab_focus(GTK_WIDGET(view_));
      return {};
    });
  }
  Status toggle_maximize() override {
    return on_main([&]() -> Status {
      if (gtk_window_is_maximized(window_)) gtk_window_unmaximize(window_);
      else gtk_window_maximize(window_);
      return {};
    });
  }
  Status start_dragging() override {
    return on_main([&]() -> Status {
      if (!press_valid_) return make_error("no pointer press to drag from");
      gtk_window_begin_move_drag(window_, 1, static_cast<gint>(press_root_x_), static_cast<gint>(press_root_y_),
                                 press_time_);
      press_valid_ = false;
      return {};
    });
  }
  Status close() override;
  Status destroy() override {
    return on_main([&]() -> Status {
      if (window_) gtk_widget_destroy(GTK_WIDGET(window_));
      return {};
    });
  }
  Status set_icon_rgba(const std::vector<std::uint8_t>& rgba, std::uint32_t width, std::uint32_t height) override {
    if (width == 0 || height == 0 || rgba.size() != static_cast<std::size_t>(width) * height * 4)
      return make_error("icon data does not match its size");
    return on_main([&]() -> Status {
      auto* copy = new std::vector<std::uint8_t>(rgba);
      GdkPixbuf* pb = gdk_pixbuf_new_from_data(copy->data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(width),
                                               static_cast<int>(height), static_cast<int>(width * 4),
                                               [](guchar*, gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); },
                                               copy);
      gtk_window_set_icon(window_, pb);
      g_object_unref(pb);
      return {};
    });
  }
  Status toggle_devtools() override {
    return on_main([&]() -> Status {
      if (!spec_.devtools) return make_error("developer tools are not available");
      WebKitWebInspector* inspector = webkit_web_view_get_inspector(view_);
      if (inspector_open_) webkit_web_inspector_close(inspector);
      else webkit_web_inspector_show(inspector);
      inspector_open_ = !inspector_open_;
      return {};
    });
  }

  int scale() const { return window_ ? gtk_widget_get_scale_factor(GTK_WIDGET(window_)) : 1; }

  Result<PhysicalSize> outer_size() override {
    return on_main([&]() -> Result<PhysicalSize> {
      int w = 0, h = 0;
      gtk_window_get_size(window_, &w, &h);
      int s = scale();
      return PhysicalSize{static_cast<std::uint32_t>(w * s), static_cast<std::uint32_t>(h * s)};
    });
  }
  Result<PhysicalSize> inner_size() override { return outer_size(); }
  Result<PhysicalPosition> outer_position() override {
    return on_main([&]() -> Result<PhysicalPosition> {
      int x = 0, y = 0;
      gtk_window_get_position(window_, &x, &y);
      int s = scale();
      return PhysicalPosition{x * s, y * s};
    });
  }
  Result<PhysicalPosition> inner_position() override { return outer_position(); }
  Status set_size(PhysicalSize size) override {
    return on_main([&]() -> Status {
      int s = scale();
      gtk_window_resize(window_, std::max<int>(1, static_cast<int>(size.width) / s),
                        std::max<int>(1, static_cast<int>(size.height) / s));
      return {};
    });
  }
  Status set_position(PhysicalPosition pos) override {
    return on_main([&]() -> Status {
      int s = scale();
      gtk_window_move(window_, pos.x / s, pos.y / s);
      return {};
    });
  }
  Result<double> scale_factor() override {
    return on_main([&]() -> Result<double> { return static_cast<double>(scale()); });
  }

  static Monitor describe(GdkMonitor* m) {
    Monitor out;
    GdkRectangle g{}, w{};
    gdk_monitor_get_geometry(m, &g);
    gdk_monitor_get_workarea(m, &w);
    int s = gdk_monitor_get_scale_factor(m);
    const char* model = gdk_monitor_get_model(m);
    out.name = model ? model : "";
    out.position = {g.x * s, g.y * s};
    out.size = {static_cast<std::uint32_t>(g.width * s), static_cast<std::uint32_t>(g.height * s)};
    out.work_position = {w.x * s, w.y * s};
    out.work_size = {static_cast<std::uint32_t>(w.width * s), static_cast<std::uint32_t>(w.height * s)};
    out.scale_factor = s;
    return out;
  }

  Result<std::optional<Monitor>> current_monitor() override {
    return on_main([&]() -> Result<std::optional<Monitor>> {
      GdkDisplay* d = gtk_widget_get_display(GTK_WIDGET(window_));
      GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(window_));
      GdkMonitor* m = gw ? gdk_display_get_monitor_at_window(d, gw) : gdk_display_get_primary_monitor(d);
      if (!m && gdk_display_get_n_monitors(d) > 0) m = gdk_display_get_monitor(d, 0);
      if (!m) return std::optional<Monitor>{};
      return std::optional<Monitor>{describe(m)};
    });
  }
  Result<std::optional<Monitor>> primary_monitor() override {
    return on_main([&]() -> Result<std::optional<Monitor>> {
      GdkDisplay* d = gtk_widget_get_display(GTK_WIDGET(window_));
      GdkMonitor* m = gdk_display_get_primary_monitor(d);
      if (!m && gdk_display_get_n_monitors(d) > 0) m = gdk_display_get_monitor(d, 0);
      if (!m) return std::optional<Monitor>{};
      return std::optional<Monitor>{describe(m)};
    });
  }
  Result<std::vector<Monitor>> available_monitors() override {
    return on_main([&]() -> Result<std::vector<Monitor>> {
      GdkDisplay* d = gtk_widget_get_display(GTK_WIDGET(window_));
      std::vector<Monitor> out;
      for (int i = 0; i < gdk_display_get_n_monitors(d); ++i) out.push_back(describe(gdk_display_get_monitor(d, i)));
      return out;
    });
  }
  Result<PhysicalPosition> cursor_position() override {
    return on_main([&]() -> Result<PhysicalPosition> {
      GdkDisplay* d = gtk_widget_get_display(GTK_WIDGET(window_));
      GdkSeat* seat = gdk_display_get_default_seat(d);
      GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
      if (!pointer) return make_error("no pointer device");
      int x = 0, y = 0;
      gdk_device_get_position(pointer, nullptr, &x, &y);
      int s = scale();
      return PhysicalPosition{x * s, y * s};
    });
  }
  Result<Flags> flags() override {
    return on_main([&]() -> Result<Flags> {
      Flags f;
      GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(window_));
      GdkWindowState st = gw ? gdk_window_get_state(gw) : GdkWindowState(0);
      f.fullscreen = st & GDK_WINDOW_STATE_FULLSCREEN;
      f.minimized = st & GDK_WINDOW_STATE_ICONIFIED;
      f.maximized = gtk_window_is_maximized(window_);
      f.focused = gtk_window_is_active(window_);
      f.decorated = gtk_window_get_decorated(window_);
      f.resizable = gtk_window_get_resizable(window_);
      f.visible = gtk_widget_get_visible(GTK_WIDGET(window_));
      f.always_on_top = st & GDK_WINDOW_STATE_ABOVE;
      return f;
    });
  }
  Result<std::string> title() override {
    return on_main([&]() -> Result<std::string> {
      const char* t = gtk_window_get_title(window_);
      return std::string(t ? t : "");
    });
  }
  Result<std::string> theme() override {
    return on_main([&]() -> Result<std::string> {
      gboolean dark = FALSE;
      g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
      return std::string(dark ? "dark" : "light");
    });
  }

  Status create(WebKitWebContext* context, const std::vector<std::string>& scripts, const std::string& page_url,
                bool automation);

  // Loads the page again in the same view (WebKit starts a new web process for it).
  void reload() {
    if (view_) webkit_web_view_reload(view_);
  }

  // Replaces the web view with a plain page of GTK's own: a title, a message and a button that
  // closes the window. Nothing of the page is left to ask before closing.
  void show_error_page(const ErrorPage& page) {
    if (!window_) return;
    if (view_) {
      // The view leaves the window but lives on with it (an automation session may still hold it);
      // nothing is evaluated in it any more.
      retired_view_ = GTK_WIDGET(g_object_ref(view_));
      view_ = nullptr;
      gtk_container_remove(GTK_CONTAINER(window_), retired_view_);
    }
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 16);
    gtk_widget_set_halign(box, GTK_ALIGN_CENTER);
    gtk_widget_set_valign(box, GTK_ALIGN_CENTER);
    gtk_widget_set_margin_start(box, 48);
    gtk_widget_set_margin_end(box, 48);
    GtkWidget* title = gtk_label_new(nullptr);
    gchar* markup = g_markup_printf_escaped("<span size=\"x-large\" weight=\"bold\">%s</span>", page.title.c_str());
    gtk_label_set_markup(GTK_LABEL(title), markup);
    g_free(markup);
    GtkWidget* message = gtk_label_new(page.message.c_str());
    gtk_label_set_line_wrap(GTK_LABEL(message), TRUE);
    gtk_label_set_max_width_chars(GTK_LABEL(message), 60);
    gtk_label_set_justify(GTK_LABEL(message), GTK_JUSTIFY_CENTER);
    GtkWidget* close = gtk_button_new_with_label(page.close_label.c_str());
    gtk_widget_set_halign(close, GTK_ALIGN_CENTER);
    g_signal_connect_swapped(close, "clicked", G_CALLBACK(gtk_widget_destroy), window_);
    gtk_box_pack_start(GTK_BOX(box), title, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), message, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), close, FALSE, FALSE, 0);
    gtk_container_add(GTK_CONTAINER(window_), box);
    gtk_widget_show_all(box);
    gtk_widget_grab_focus(close);
  }

  void note_press(GdkEventButton* e) {
    press_valid_ = e->button == 1;
    press_root_x_ = e->x_root;
    press_root_y_ = e->y_root;
    press_time_ = e->time;
  }

  GtkBackend* backend_;
  WindowSpec spec_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GtkWidget* retired_view_ = nullptr;  // the view an error page replaced, released with the window
  bool drag_inside_ = false;  // files are being dragged over the view (between enter and leave/drop)
  bool inspector_open_ = false;
  bool press_valid_ = false;
  double press_root_x_ = 0, press_root_y_ = 0;
  guint32 press_time_ = 0;
  bool closing_ = false;
};

// ---- Back end -------------------------------------------------------------------------------------------

// The folder of the module that lets the page's process read large byte answers itself, as the build
// lays it out beside the executable's folder (lib/<program>/web-process); none when it is missing (the
// shell then reads them).
static std::string page_bytes_module_dir(const std::string& program) {
  auto exe = paths::executable_dir();
  if (!exe) return {};
  std::error_code ec;
  auto dir = std::filesystem::weakly_canonical(*exe / ".." / "lib" / program / "web-process", ec);
  if (ec || !std::filesystem::is_regular_file(dir / page_bytes::kModuleFile, ec)) return {};
  return dir.string();
}

class GtkBackend : public Backend, public std::enable_shared_from_this<GtkBackend> {
 public:
  Status init(BackendHooks hooks, PageSetup page) override;
  Result<std::shared_ptr<Window>> create_window(const WindowSpec& spec) override;
  std::shared_ptr<Window> window(const std::string& label) override {
    std::lock_guard lock(windows_mu_);
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second;
  }
  std::vector<std::shared_ptr<Window>> windows() override {
    std::lock_guard lock(windows_mu_);
    std::vector<std::shared_ptr<Window>> out;
    for (auto& [k, w] : windows_) out.push_back(w);
    return out;
  }
  void eval(const std::string& webview, std::string script) override {
    post([this, webview, script = std::move(script)] {
      auto w = find(webview);
      if (!w || !w->view_) return;
      webkit_web_view_evaluate_javascript(w->view_, script.data(), static_cast<gssize>(script.size()), nullptr,
                                          nullptr, nullptr, nullptr, nullptr);
    });
  }
  void send_file(const std::string& webview, std::shared_ptr<FileHandle> file, std::uint64_t ok_id,
                 std::uint64_t err_id, std::string shown_path, std::function<void(bool)> done) override {
    auto send = [this, webview, file = std::move(file), ok_id, err_id, shown_path = std::move(shown_path),
                 done = std::move(done)]() mutable {
      auto w = find(webview);
      if (module_dir_.empty() || !w || !w->view_ || !file || !file->valid()) return done(false);
      GUnixFDList* fds = g_unix_fd_list_new();
      if (g_unix_fd_list_append(fds, file->get(), nullptr) < 0) {  // a duplicate travels; ours stays for a fallback
        g_object_unref(fds);
        return done(false);
      }
      GVariant* params = g_variant_new(page_bytes::kParameters, static_cast<double>(ok_id),
                                       static_cast<double>(err_id), shown_path.c_str());
      WebKitUserMessage* message = webkit_user_message_new_with_fd_list(page_bytes::kMessage, params, fds);
      g_object_unref(fds);
      // Held until the page's process answers: without the module it refuses, and the file is read here.
      auto* pending = new std::function<void(bool)>(std::move(done));
      webkit_web_view_send_message_to_page(
          w->view_, message, nullptr,
          +[](GObject* view, GAsyncResult* result, gpointer p) {
            std::unique_ptr<std::function<void(bool)>> done(static_cast<std::function<void(bool)>*>(p));
            GError* error = nullptr;
            WebKitUserMessage* reply = webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(view), result, &error);
            bool taken = reply && g_strcmp0(webkit_user_message_get_name(reply), page_bytes::kDelivered) == 0;
            if (reply) g_object_unref(reply);
            if (error) g_error_free(error);
            (*done)(taken);
          },
          pending);
    };
    if (on_gtk_main_thread()) send();
    else post(std::move(send));
  }
  void reload(const std::string& webview) override {
    if (auto w = find(webview)) w->reload();
  }
  void show_error_page(const std::string& webview, const ErrorPage& page) override {
    if (auto w = find(webview)) w->show_error_page(page);
  }
  void choose_files(FileDialogKind kind, const FileDialogOptions& options,
                    std::function<void(Result<std::vector<std::string>>)> done) override {
    dialogs_.choose_files(kind, options, std::move(done));
  }
  void show_message(const MessageDialogOptions& options, std::function<void(Result<std::string>)> done) override {
    dialogs_.show_message(options, std::move(done));
  }
  void post(std::function<void()> fn) override {
    bool schedule = false;
    {
      std::lock_guard lock(queue_mu_);
      queue_.push_back(std::move(fn));
      if (!wakeup_pending_) {
        wakeup_pending_ = true;
        schedule = true;
      }
    }
    if (schedule) g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, &GtkBackend::drain, this, nullptr);
  }
  int run_loop() override {
    gtk_main();
    return exit_code_;
  }
  void quit(int code) override {
    post([this, code] {
      exit_code_ = code;
      if (gtk_main_level() > 0) gtk_main_quit();
    });
  }

  std::shared_ptr<GtkHostWindow> find(const std::string& label) {
    std::lock_guard lock(windows_mu_);
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second;
  }
  std::shared_ptr<GtkHostWindow> find_by_view(WebKitWebView* view) {
    std::lock_guard lock(windows_mu_);
    for (auto& [k, w] : windows_)
      if (w->view_ == view) return w;
    return nullptr;
  }
  void forget(const std::string& label) {
    bool empty;
    {
      std::lock_guard lock(windows_mu_);
      windows_.erase(label);
      empty = windows_.empty();
    }
    if (empty && hooks_.on_all_windows_closed) hooks_.on_all_windows_closed();
  }

  static gboolean drain(gpointer self_ptr) {
    auto* self = static_cast<GtkBackend*>(self_ptr);
    std::deque<std::function<void()>> batch;
    {
      std::lock_guard lock(self->queue_mu_);
      batch.swap(self->queue_);
      self->wakeup_pending_ = false;
    }
    for (auto& fn : batch) fn();
    return G_SOURCE_REMOVE;
  }

  bool is_app_uri(const std::string& uri) const {
    const std::string origin = page_.app_scheme + "://localhost";
    return uri.compare(0, origin.size(), origin) == 0 && (uri.size() == origin.size() || uri[origin.size()] == '/');
  }

  BackendHooks hooks_;
  PageSetup page_;
  GtkDialogs dialogs_;
  std::string module_dir_;  // see page_bytes_module_dir(); empty: the page's process takes no files
  WebKitWebContext* context_ = nullptr;
  std::mutex windows_mu_;
  std::map<std::string, std::shared_ptr<GtkHostWindow>> windows_;
  std::mutex queue_mu_;
  std::deque<std::function<void()>> queue_;
  bool wakeup_pending_ = false;
  int exit_code_ = 0;
};

template <class F>
auto GtkHostWindow::on_main(F fn) -> decltype(fn()) {
  using R = decltype(fn());
  if (!window_) return make_error("the window is gone");
  if (on_main_thread()) return fn();
  std::promise<R> done;
  auto fut = done.get_future();
  auto self = shared_from_this();
  backend_->post([&done, &fn, self] {
    if (!self->window_) done.set_value(make_error("the window is gone"));
    else done.set_value(fn());
  });
  return fut.get();
}

Status GtkHostWindow::close() {
  return on_main([&]() -> Status {
    // The page decides when it listens for the close request; otherwise the window ends.
    if (backend_->hooks_.on_close_requested && backend_->hooks_.on_close_requested(spec_.label)) return {};
    gtk_widget_destroy(GTK_WIDGET(window_));
    return {};
  });
}

Status GtkBackend::init(BackendHooks hooks, PageSetup page) {
  g_main_thread = std::this_thread::get_id();
  if (!gtk_init_check(nullptr, nullptr)) return make_error("cannot open the display (is DISPLAY set?)");
  // A terminal's Ctrl+C or a service manager's stop ends the loop like a last window closing, so the
  // app's exit work (ending child programs) still runs.
  for (int sig : {SIGINT, SIGTERM, SIGHUP})
    g_unix_signal_add(sig, +[](gpointer self_ptr) -> gboolean {
      static_cast<GtkBackend*>(self_ptr)->quit(0);
      return G_SOURCE_CONTINUE;
    }, this);
  hooks_ = std::move(hooks);
  page_ = std::move(page);
  // The app's icon stands for every window until the page sets one of its own. The pixels are
  // constants of the executable, so GTK may keep pointing at them.
  if (const RgbaImage& icon = page_.default_icon; icon.rgba && icon.width > 0 && icon.height > 0) {
    GdkPixbuf* pb = gdk_pixbuf_new_from_data(icon.rgba, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                             static_cast<int>(icon.height), static_cast<int>(icon.width * 4), nullptr,
                                             nullptr);
    gtk_window_set_default_icon(pb);
    g_object_unref(pb);
  }

  std::string data_dir = page_.profile_dir + "/webview";
  std::string cache_dir = page_.profile_dir + "/webview-cache";
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
  context_ = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  // The page reads the desktop's languages (a German desktop gets German texts on its first start).
  if (!page_.languages.empty()) {
    std::vector<const gchar*> languages;
    for (const auto& l : page_.languages) languages.push_back(l.c_str());
    languages.push_back(nullptr);
    webkit_web_context_set_preferred_languages(context_, languages.data());
  }

  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  auto register_scheme = [&](const std::string& name, SchemeHandler* handler) {
    webkit_web_context_register_uri_scheme(context_, name.c_str(), on_scheme_request, handler, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(security, name.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, name.c_str());
  };
  register_scheme(page_.app_scheme, &page_.app_handler);
  // The module that lets the page's process read the files of large byte answers itself.
  if (!page_.program_name.empty()) module_dir_ = page_bytes_module_dir(page_.program_name);
  if (!module_dir_.empty())
    webkit_web_context_set_web_extensions_directory(context_, module_dir_.c_str());
  for (auto& [name, handler] : page_.schemes) register_scheme(name, &handler);

  if (page_.allow_automation) {
    webkit_web_context_set_automation_allowed(context_, TRUE);
    g_signal_connect(context_, "automation-started",
                     G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer self_ptr) {
                       WebKitApplicationInfo* info = webkit_application_info_new();
                       auto* backend = static_cast<GtkBackend*>(self_ptr);
                       webkit_application_info_set_name(info, backend->page_.program_name.c_str());
                       webkit_application_info_set_version(info, 1, 0, 0);
                       webkit_automation_session_set_application_info(session, info);
                       webkit_application_info_unref(info);
                       g_signal_connect(session, "create-web-view",
                                        G_CALLBACK(+[](WebKitAutomationSession*, gpointer p) -> WebKitWebView* {
                                          auto* self = static_cast<GtkBackend*>(p);
                                          auto w = self->find("main");
                                          return w ? w->view_ : nullptr;
                                        }),
                                        self_ptr);
                     }),
                     this);
  }
  return {};
}

gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer user_data) {
  auto* backend = static_cast<GtkBackend*>(user_data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* req = webkit_navigation_action_get_request(action);
  const char* uri_c = webkit_uri_request_get_uri(req);
  std::string uri = uri_c ? uri_c : "";
  // The main view only ever shows the app's own page: it can read local files through the file
  // schemes, so no other page may load in it. Links to the web go to the system's browser.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && backend->is_app_uri(uri)) return FALSE;
  if (uri == "about:blank" && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  webkit_policy_decision_ignore(decision);
  if (backend->hooks_.on_external_navigation &&
      (uri.rfind("http://", 0) == 0 || uri.rfind("https://", 0) == 0))
    backend->hooks_.on_external_navigation(uri);
  else
    log::diagnostic(log::Level::Warn, "blocked navigation to " + uri);
  (void)view;
  return TRUE;
}

Status GtkHostWindow::create(WebKitWebContext* context, const std::vector<std::string>& scripts,
                             const std::string& page_url, bool automation) {
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  for (const auto& s : scripts) {
    WebKitUserScript* us = webkit_user_script_new(s.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, us);
    webkit_user_script_unref(us);
  }
  g_signal_connect(ucm, "script-message-received::vornIpc",
                   G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer p) {
                     auto* self = static_cast<GtkHostWindow*>(p);
                     JSCValue* value = webkit_javascript_result_get_js_value(result);
                     if (!jsc_value_is_string(value)) {
                       log::diagnostic(log::Level::Warn, "dropped a bridge message that is not text");
                       return;
                     }
                     char* text = jsc_value_to_string(value);
                     const char* uri = self->view_ ? webkit_web_view_get_uri(self->view_) : nullptr;
                     if (self->backend_->hooks_.on_message)
                       self->backend_->hooks_.on_message(self->spec_.label, text, uri ? uri : "");
                     g_free(text);
                   }),
                   this);
  webkit_user_content_manager_register_script_message_handler(ucm, "vornIpc");

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", ucm,
                                       "is-controlled-by-automation", automation ? TRUE : FALSE, nullptr));
  g_object_unref(ucm);
  if (!view_) return make_error("the web view could not be created");

  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_developer_extras(settings, spec_.devtools);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  webkit_settings_set_media_playback_requires_user_gesture(settings, FALSE);

  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window_, spec_.title.c_str());
  gtk_window_set_decorated(window_, spec_.decorations);
  gtk_window_set_resizable(window_, spec_.resizable);
  gtk_window_set_default_size(window_, static_cast<int>(spec_.width), static_cast<int>(spec_.height));
  if (spec_.min_width > 0 || spec_.min_height > 0) {
    GdkGeometry g{};
    g.min_width = static_cast<int>(spec_.min_width);
    g.min_height = static_cast<int>(spec_.min_height);
    gtk_window_set_geometry_hints(window_, nullptr, &g, GDK_HINT_MIN_SIZE);
  }
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));

  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), backend_);
  g_signal_connect(view_, "button-press-event", G_CALLBACK(+[](GtkWidget*, GdkEventButton* e, gpointer p) -> gboolean {
                     static_cast<GtkHostWindow*>(p)->note_press(e);
                     return FALSE;
                   }),
                   this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent ev, gpointer p) {
                     auto* self = static_cast<GtkHostWindow*>(p);
                     if (ev == WEBKIT_LOAD_STARTED && self->backend_->hooks_.on_page_load)
                       self->backend_->hooks_.on_page_load(self->spec_.label);
                   }),
                   this);
  g_signal_connect(view_, "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer p) {
                     auto* self = static_cast<GtkHostWindow*>(p);
                     if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;  // we never ask for it
                     const char* why = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "it used too much memory"
                                                                                          : "its web process crashed";
                     // Handled after this signal: the answer may replace the view that emits it.
                     GtkBackend* backend = self->backend_;
                     backend->post([backend, label = self->spec_.label, why] {
                       if (backend->hooks_.on_web_process_gone) backend->hooks_.on_web_process_gone(label, why);
                     });
                   }),
                   this);
  g_signal_connect(view_, "create", G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction* action, gpointer p) -> GtkWidget* {
                     // No second view: a page's window.open goes to the system's browser when it is a web link.
                     auto* backend = static_cast<GtkBackend*>(p);
                     WebKitURIRequest* req = webkit_navigation_action_get_request(action);
                     const char* uri = webkit_uri_request_get_uri(req);
                     std::string u = uri ? uri : "";
                     if (backend->hooks_.on_external_navigation && (u.rfind("http://", 0) == 0 || u.rfind("https://", 0) == 0))
                       backend->hooks_.on_external_navigation(u);
                     return nullptr;
                   }),
                   backend_);
  g_signal_connect(window_, "key-press-event", G_CALLBACK(+[](GtkWidget*, GdkEventKey* e, gpointer p) -> gboolean {
                     auto* self = static_cast<GtkHostWindow*>(p);
                     const guint mods = e->state & gtk_accelerator_get_default_mod_mask();
                     if (mods == (GDK_CONTROL_MASK | GDK_SHIFT_MASK) && (e->keyval == GDK_KEY_I || e->keyval == GDK_KEY_i)) {
                       (void)self->toggle_devtools();
                       return TRUE;
                     }
                     if (!self->spec_.zoom_hotkeys && (mods & GDK_CONTROL_MASK) &&
                         (e->keyval == GDK_KEY_plus || e->keyval == GDK_KEY_minus || e->keyval == GDK_KEY_equal ||
                          e->keyval == GDK_KEY_0 || e->keyval == GDK_KEY_KP_Add || e->keyval == GDK_KEY_KP_Subtract))
                       return TRUE;
                     return FALSE;
                   }),
                   this);
  g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer p) -> gboolean {
                     auto* self = static_cast<GtkHostWindow*>(p);
                     auto& hook = self->backend_->hooks_.on_close_requested;
                     return hook && hook(self->spec_.label) ? TRUE : FALSE;
                   }),
                   this);
  g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer p) {
                     auto* self = static_cast<GtkHostWindow*>(p);
                     self->window_ = nullptr;
                     self->view_ = nullptr;
                     if (self->retired_view_) g_object_unref(std::exchange(self->retired_view_, nullptr));
                     self->backend_->forget(self->spec_.label);
                   }),
                   this);

  // Files dragged from the desktop reach the page as the window host's drag-and-drop events: "enter"
  // (the first motion over the view), "over" (each motion, with the pointer in page pixels), "leave",
  // and "drop" with the paths. The handlers return FALSE so the web view still handles the drag itself.
  if (spec_.drag_drop) {
    g_signal_connect(view_, "drag-motion",
                     G_CALLBACK(+[](GtkWidget*, GdkDragContext*, gint x, gint y, guint, gpointer p) -> gboolean {
                       auto* self = static_cast<GtkHostWindow*>(p);
                       auto& hook = self->backend_->hooks_.on_drag_drop;
                       if (!hook) return FALSE;
                       if (!self->drag_inside_) {
                         self->drag_inside_ = true;
                         hook(self->spec_.label, "enter", {}, x, y);
                       }
                       hook(self->spec_.label, "over", {}, x, y);
                       return FALSE;
                     }),
                     this);
    g_signal_connect(view_, "drag-leave", G_CALLBACK(+[](GtkWidget*, GdkDragContext*, guint, gpointer p) {
                       auto* self = static_cast<GtkHostWindow*>(p);
                       if (!self->drag_inside_) return;
                       self->drag_inside_ = false;
                       if (self->backend_->hooks_.on_drag_drop) self->backend_->hooks_.on_drag_drop(self->spec_.label, "leave", {}, 0, 0);
                     }),
                     this);
    g_signal_connect(view_, "drag-data-received",
                     G_CALLBACK(+[](GtkWidget*, GdkDragContext*, gint x, gint y, GtkSelectionData* data, guint, guint,
                                    gpointer p) {
                       auto* self = static_cast<GtkHostWindow*>(p);
                       self->drag_inside_ = false;
                       gchar** uris = gtk_selection_data_get_uris(data);
                       if (!uris) return;
                       std::vector<std::string> paths;
                       for (gchar** u = uris; *u; ++u) {
                         if (gchar* path = g_filename_from_uri(*u, nullptr, nullptr)) {
                           paths.emplace_back(path);
                           g_free(path);
                         }
                       }
                       g_strfreev(uris);
                       if (!paths.empty() && self->backend_->hooks_.on_drag_drop)
                         self->backend_->hooks_.on_drag_drop(self->spec_.label, "drop", paths, x, y);
                     }),
                     this);
  }

  webkit_web_view_load_uri(view_, page_url.c_str());
  gtk_widget_grab_focus(GTK_WIDGET(view_));
  if (spec_.visible) gtk_widget_show_all(GTK_WIDGET(window_));
  return {};
}

Result<std::shared_ptr<Window>> GtkBackend::create_window(const WindowSpec& spec) {
  auto w = std::make_shared<GtkHostWindow>(this, spec);
  {
    std::lock_guard lock(windows_mu_);
    if (windows_.count(spec.label)) return make_error("a window labelled " + spec.label + " exists already");
    windows_[spec.label] = w;
  }
  std::string url = page_.app_scheme + "://localhost/" + spec.url;
  Status st = w->create(context_, page_.user_scripts, url, page_.allow_automation);
  if (!st) {
    std::lock_guard lock(windows_mu_);
    windows_.erase(spec.label);
    return make_error(st.error());
  }
  return std::static_pointer_cast<Window>(w);
}

}  // namespace

std::shared_ptr<Backend> make_gtk_backend() { return std::make_shared<GtkBackend>(); }

}  // namespace host
