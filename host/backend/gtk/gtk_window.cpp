// A window of the GTK back end: one GTK window holding one web view, its calls from any thread run
// on the event thread, the script-message bridge, key and drag handling, and the error page.
#include <algorithm>
#include <future>
#include <utility>

#include "backend/gtk/gtk_backend.hpp"
#include "backend/gtk/gtk_rendering.hpp"
#include "host/log.hpp"

namespace host::gtk {

namespace {

// Keys and pointer presses reach the page in the order they were made. The web view hands a key to its
// page only once the page has handled the one before, holding the rest in a queue of its own, but hands
// a pointer press on at once: with the page slow to take keys (busy drawing, a run going on), a click
// right after typing overtook the last keys, and a button acted on a field holding only the first ones.
// So the window counts the key presses it hands to the view, the page tells of each key it takes (its
// keydown, through the "vornKeys" message below), and a pointer press made while the page is behind
// waits, with every event after it, until the page has taken every key sent before it. With no key
// outstanding a press goes straight through.
//
// A page under load may take longer than kKeysQuietMs over one key, so a quiet spell alone does not end
// the wait. After one, the window asks the page twice in a row for a reply (a script run in it, which
// the page answers after any key the view has already handed it): two replies with no key taken
// between them mean no key is on its way (one the view kept to itself, or one lost with a page that
// went away), and the press goes on. A page that answers nothing, nor takes a key, for kKeysGiveUpMs
// is not waited for any longer either.
constexpr guint kKeysQuietMs = 500;
constexpr gint64 kKeysGiveUpMs = 5000;

// Runs in the page from its start, before any of its own scripts, so its listener is the first to see
// a keydown. Only keys from the user (or the automation driving the window) count, not made-up events.
constexpr const char* kKeyTakenScript = R"js((() => {
  const keys = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.vornKeys;
  if (!keys) return;
  window.addEventListener('keydown', (e) => { if (e.isTrusted) keys.postMessage(0); }, true);
})();)js";

bool is_pointer_press(const GdkEvent* e) {
  return e->type == GDK_BUTTON_PRESS || e->type == GDK_2BUTTON_PRESS || e->type == GDK_3BUTTON_PRESS;
}

// The input that keeps its order behind a waiting press.
bool is_ordered_input(const GdkEvent* e) {
  switch (e->type) {
    case GDK_KEY_PRESS:
    case GDK_KEY_RELEASE:
    case GDK_BUTTON_PRESS:
    case GDK_2BUTTON_PRESS:
    case GDK_3BUTTON_PRESS:
    case GDK_BUTTON_RELEASE:
    case GDK_MOTION_NOTIFY:
    case GDK_SCROLL:
      return true;
    default:
      return false;
  }
}

bool is_web_uri(const std::string& uri) { return uri.rfind("http://", 0) == 0 || uri.rfind("https://", 0) == 0; }

Monitor describe(GdkMonitor* m) {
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

// `m` described, else the display's first monitor; none on a display without monitors.
std::optional<Monitor> describe_or_first(GdkDisplay* d, GdkMonitor* m) {
  if (!m && gdk_display_get_n_monitors(d) > 0) m = gdk_display_get_monitor(d, 0);
  if (!m) return std::nullopt;
  return describe(m);
}

}  // namespace

template <class F>
auto GtkHostWindow::on_main(F fn) -> decltype(fn()) {
  using R = decltype(fn());
  if (on_gtk_main_thread()) return window_ ? fn() : R(make_error("the window is gone"));
  // Off the event thread only the flag is read; the widgets are looked at once the work runs there.
  if (!open_.load()) return make_error("the window is gone");
  std::promise<R> done;
  auto fut = done.get_future();
  auto self = shared_from_this();
  backend_->post([&done, &fn, self] {
    if (!self->window_) done.set_value(make_error("the window is gone"));
    else done.set_value(fn());
  });
  return fut.get();
}

Status GtkHostWindow::minimize() {
  return on_main([&]() -> Status { gtk_window_iconify(window_); return {}; });
}

Status GtkHostWindow::unminimize() {
  return on_main([&]() -> Status { gtk_window_deiconify(window_); return {}; });
}

Status GtkHostWindow::show() {
  return on_main([&]() -> Status { gtk_widget_show(GTK_WIDGET(window_)); return {}; });
}

Status GtkHostWindow::set_focus() {
  return on_main([&]() -> Status {
    gtk_window_present_with_time(window_, GDK_CURRENT_TIME);
    if (view_) gtk_widget_grab_focus(GTK_WIDGET(view_));
    return {};
  });
}

Status GtkHostWindow::toggle_maximize() {
  return on_main([&]() -> Status {
    if (gtk_window_is_maximized(window_)) gtk_window_unmaximize(window_);
    else gtk_window_maximize(window_);
    return {};
  });
}

Status GtkHostWindow::start_dragging() {
  return on_main([&]() -> Status {
    if (!press_valid_) return make_error("no pointer press to drag from");
    gtk_window_begin_move_drag(window_, 1, static_cast<gint>(press_root_x_), static_cast<gint>(press_root_y_),
                               press_time_);
    press_valid_ = false;
    return {};
  });
}

Status GtkHostWindow::close() {
  return on_main([&]() -> Status {
    // The page decides when it listens for the close request; otherwise the window ends.
    if (backend_->hooks().on_close_requested && backend_->hooks().on_close_requested(spec_.label)) return {};
    gtk_widget_destroy(GTK_WIDGET(window_));
    return {};
  });
}

Status GtkHostWindow::destroy() {
  return on_main([&]() -> Status {
    gtk_widget_destroy(GTK_WIDGET(window_));
    return {};
  });
}

Status GtkHostWindow::set_icon_rgba(const std::vector<std::uint8_t>& rgba, std::uint32_t width, std::uint32_t height) {
  if (width == 0 || height == 0 || rgba.size() != static_cast<std::size_t>(width) * height * 4)
    return make_error("icon data does not match its size");
  return on_main([&]() -> Status {
    auto* copy = new std::vector<std::uint8_t>(rgba);
    GObjectPtr<GdkPixbuf> pb(gdk_pixbuf_new_from_data(
        copy->data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(width), static_cast<int>(height),
        static_cast<int>(width * 4), [](guchar*, gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); },
        copy));
    gtk_window_set_icon(window_, pb.get());
    return {};
  });
}

Status GtkHostWindow::toggle_devtools() {
  return on_main([&]() -> Status {
    if (!spec_.devtools) return make_error("developer tools are not available");
    if (!view_) return make_error("the page is not shown");
    WebKitWebInspector* inspector = webkit_web_view_get_inspector(view_);
    if (inspector_open_) webkit_web_inspector_close(inspector);
    else webkit_web_inspector_show(inspector);
    inspector_open_ = !inspector_open_;
    return {};
  });
}

// Event thread.
int GtkHostWindow::scale() const { return window_ ? gtk_widget_get_scale_factor(GTK_WIDGET(window_)) : 1; }

Result<PhysicalSize> GtkHostWindow::outer_size() {
  return on_main([&]() -> Result<PhysicalSize> {
    int w = 0, h = 0;
    gtk_window_get_size(window_, &w, &h);
    int s = scale();
    return PhysicalSize{static_cast<std::uint32_t>(w * s), static_cast<std::uint32_t>(h * s)};
  });
}

Result<PhysicalPosition> GtkHostWindow::outer_position() {
  return on_main([&]() -> Result<PhysicalPosition> {
    int x = 0, y = 0;
    gtk_window_get_position(window_, &x, &y);
    int s = scale();
    return PhysicalPosition{x * s, y * s};
  });
}

Status GtkHostWindow::set_size(PhysicalSize size) {
  return on_main([&]() -> Status {
    int s = scale();
    gtk_window_resize(window_, std::max<int>(1, static_cast<int>(size.width) / s),
                      std::max<int>(1, static_cast<int>(size.height) / s));
    return {};
  });
}

Status GtkHostWindow::set_position(PhysicalPosition pos) {
  return on_main([&]() -> Status {
    int s = scale();
    gtk_window_move(window_, pos.x / s, pos.y / s);
    return {};
  });
}

Result<double> GtkHostWindow::scale_factor() {
  return on_main([&]() -> Result<double> { return static_cast<double>(scale()); });
}

Result<std::optional<Monitor>> GtkHostWindow::current_monitor() {
  return on_main([&]() -> Result<std::optional<Monitor>> {
    GdkDisplay* d = gtk_widget_get_display(GTK_WIDGET(window_));
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(window_));
    return describe_or_first(d, gw ? gdk_display_get_monitor_at_window(d, gw) : gdk_display_get_primary_monitor(d));
  });
}

Result<std::optional<Monitor>> GtkHostWindow::primary_monitor() {
  return on_main([&]() -> Result<std::optional<Monitor>> {
    GdkDisplay* d = gtk_widget_get_display(GTK_WIDGET(window_));
    return describe_or_first(d, gdk_display_get_primary_monitor(d));
  });
}

Result<std::vector<Monitor>> GtkHostWindow::available_monitors() {
  return on_main([&]() -> Result<std::vector<Monitor>> {
    GdkDisplay* d = gtk_widget_get_display(GTK_WIDGET(window_));
    std::vector<Monitor> out;
    for (int i = 0; i < gdk_display_get_n_monitors(d); ++i) out.push_back(describe(gdk_display_get_monitor(d, i)));
    return out;
  });
}

Result<PhysicalPosition> GtkHostWindow::cursor_position() {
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

Result<Window::Flags> GtkHostWindow::flags() {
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

Result<std::string> GtkHostWindow::title() {
  return on_main([&]() -> Result<std::string> {
    const char* t = gtk_window_get_title(window_);
    return std::string(t ? t : "");
  });
}

Result<std::string> GtkHostWindow::theme() {
  return on_main([&]() -> Result<std::string> {
    gboolean dark = FALSE;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
    return std::string(dark ? "dark" : "light");
  });
}

void GtkHostWindow::reload() {
  if (view_) webkit_web_view_reload(view_);
}

void GtkHostWindow::show_error_page(const ErrorPage& page) {
  if (!window_) return;
  if (view_) {
    // The view leaves the window but lives on with it (an automation session may still hold it);
    // nothing is evaluated in it any more.
    retired_view_ = retain(GTK_WIDGET(std::exchange(view_, nullptr)));
    drop_held_input();
    gtk_container_remove(GTK_CONTAINER(window_), retired_view_.get());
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

void GtkHostWindow::pass_held_input() {
  if (keys_late_timer_) {
    g_source_remove(keys_late_timer_);
    keys_late_timer_ = 0;
  }
  while (!held_input_.empty() && view_) {
    if (is_pointer_press(held_input_.front().get()) && keys_taken_ < keys_sent_) {
      keys_late_timer_ = g_timeout_add(kKeysQuietMs, &GtkHostWindow::on_keys_late, this);
      return;
    }
    auto event = std::move(held_input_.front());
    held_input_.pop_front();
    // The view gets the event as it would have at first (its "event" signal, then the kind's own);
    // on_view_input lets it through and counts it.
    passing_held_ = true;
    gtk_widget_event(GTK_WIDGET(view_), event.get());
    passing_held_ = false;
  }
  if (!view_) drop_held_input();
}

void GtkHostWindow::drop_held_input() {
  if (keys_late_timer_) {
    g_source_remove(keys_late_timer_);
    keys_late_timer_ = 0;
  }
  held_input_.clear();
  keys_taken_ = keys_sent_;
}

void GtkHostWindow::note_press(GdkEventButton* e) {
  press_valid_ = e->button == 1;
  press_root_x_ = e->x_root;
  press_root_y_ = e->y_root;
  press_time_ = e->time;
}

// ---- Signal handlers (event thread; `self` is the GtkHostWindow, which outlives its widgets) ----------

void GtkHostWindow::on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self_ptr) {
  auto* self = static_cast<GtkHostWindow*>(self_ptr);
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) {
    log::diagnostic(log::Level::Warn, "dropped a bridge message that is not text");
    return;
  }
  char* text = jsc_value_to_string(value);
  const char* uri = self->view_ ? webkit_web_view_get_uri(self->view_) : nullptr;
  if (self->backend_->hooks().on_message) self->backend_->hooks().on_message(self->spec_.label, text, uri ? uri : "");
  g_free(text);
}

gboolean GtkHostWindow::on_button_press(GtkWidget*, GdkEventButton* e, gpointer self) {
  static_cast<GtkHostWindow*>(self)->note_press(e);
  return FALSE;
}

bool GtkHostWindow::KeySeen::operator==(const KeySeen& o) const {
  return type == o.type && time == o.time && keycode == o.keycode && keyval == o.keyval && state == o.state;
}

gboolean GtkHostWindow::on_view_input(GtkWidget*, GdkEvent* e, gpointer self_ptr) {
  auto* self = static_cast<GtkHostWindow*>(self_ptr);
  if (!is_ordered_input(e)) return FALSE;
  if (e->type == GDK_KEY_PRESS || e->type == GDK_KEY_RELEASE) {
    // A key the page left unhandled comes back from the web view as the same event (same time, key
    // and state) to go on to the window; it was counted and ordered when it first came, and the view
    // expects it at once: it neither waits nor counts again.
    const KeySeen key{e->type, e->key.time, e->key.hardware_keycode, e->key.keyval, e->key.state};
    if (std::find(self->keys_seen_.begin(), self->keys_seen_.end(), key) != self->keys_seen_.end()) return FALSE;
    if (self->passing_held_ || self->held_input_.empty()) {
      self->keys_seen_[self->keys_seen_next_] = key;
      self->keys_seen_next_ = (self->keys_seen_next_ + 1) % self->keys_seen_.size();
    }
  }
  if (!self->passing_held_) {
    if (!self->held_input_.empty()) {
      self->held_input_.emplace_back(gdk_event_copy(e), &gdk_event_free);
      return TRUE;
    }
    if (is_pointer_press(e) && self->keys_taken_ < self->keys_sent_) {
      self->held_input_.emplace_back(gdk_event_copy(e), &gdk_event_free);
      self->last_key_taken_us_ = g_get_monotonic_time();
      self->quiet_pings_ = 0;
      self->keys_late_timer_ = g_timeout_add(kKeysQuietMs, &GtkHostWindow::on_keys_late, self);
      return TRUE;
    }
  }
  if (e->type == GDK_KEY_PRESS) ++self->keys_sent_;
  return FALSE;
}

void GtkHostWindow::on_key_taken(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer self_ptr) {
  auto* self = static_cast<GtkHostWindow*>(self_ptr);
  // Never ahead of the keys sent, so a key the page saw that the window did not count cannot stand
  // for one still on its way.
  if (self->keys_taken_ < self->keys_sent_) ++self->keys_taken_;
  ++self->keys_taken_total_;
  self->last_key_taken_us_ = g_get_monotonic_time();
  if (self->held_input_.empty()) return;
  // The page is taking keys: the time it is given starts again, or the press goes on now.
  self->pass_held_input();
}

gboolean GtkHostWindow::on_keys_late(gpointer self_ptr) {
  auto* self = static_cast<GtkHostWindow*>(self_ptr);
  self->keys_late_timer_ = 0;
  if (self->held_input_.empty()) return G_SOURCE_REMOVE;
  if (g_get_monotonic_time() - self->last_key_taken_us_ >= kKeysGiveUpMs * 1000) {
    self->give_up_waiting("the page took no key and answered nothing for " + std::to_string(kKeysGiveUpMs) + " ms");
    return G_SOURCE_REMOVE;
  }
  if (!self->key_ping_out_) {
    self->quiet_pings_ = 0;
    self->ping_for_keys();
  }
  self->keys_late_timer_ = g_timeout_add(kKeysQuietMs, &GtkHostWindow::on_keys_late, self);
  return G_SOURCE_REMOVE;
}

void GtkHostWindow::ping_for_keys() {
  if (!view_) return;
  key_ping_out_ = true;
  keys_taken_at_ping_ = keys_taken_total_;
  auto* weak = new std::weak_ptr<GtkHostWindow>(shared_from_this());
  webkit_web_view_evaluate_javascript(
      view_, "0", -1, nullptr, nullptr, nullptr,
      [](GObject* view, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::weak_ptr<GtkHostWindow>> weak(static_cast<std::weak_ptr<GtkHostWindow>*>(data));
        GError* error = nullptr;
        if (JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error))
          g_object_unref(v);
        if (error) g_error_free(error);  // a reply all the same: the page is not stuck
        auto self = weak->lock();
        if (self && self->view_ == WEBKIT_WEB_VIEW(view)) self->on_key_ping_answered();
      },
      weak);
}

void GtkHostWindow::on_key_ping_answered() {
  key_ping_out_ = false;
  if (held_input_.empty()) return;
  if (keys_taken_total_ != keys_taken_at_ping_) return;  // keys still coming in: the wait goes on
  if (++quiet_pings_ >= 2) {
    give_up_waiting("the page answered twice without taking the keys a pointer press waited for");
    return;
  }
  ping_for_keys();
}

void GtkHostWindow::give_up_waiting(const std::string& why) {
  log::diagnostic(log::Level::Warn, why + "; the press goes on (" + std::to_string(keys_sent_ - keys_taken_) +
                                        " key(s) not taken)");
  keys_taken_ = keys_sent_;
  pass_held_input();
}

void GtkHostWindow::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self_ptr) {
  auto* self = static_cast<GtkHostWindow*>(self_ptr);
  // A new page takes no key sent to the one before it: a press waiting for those goes on.
  if (event == WEBKIT_LOAD_COMMITTED) {
    self->keys_taken_ = self->keys_sent_;
    if (!self->held_input_.empty()) self->pass_held_input();
  }
  if (event == WEBKIT_LOAD_STARTED && self->backend_->hooks().on_page_load)
    self->backend_->hooks().on_page_load(self->spec_.label);
}

void GtkHostWindow::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                              gpointer self_ptr) {
  auto* self = static_cast<GtkHostWindow*>(self_ptr);
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;  // we never ask for it
  const char* why =
      reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "it used too much memory" : "its web process crashed";
  // Handled after this signal: the answer may replace the view that emits it.
  GtkBackend* backend = self->backend_;
  backend->post([backend, label = self->spec_.label, why] {
    if (backend->hooks().on_web_process_gone) backend->hooks().on_web_process_gone(label, why);
  });
}

// No second view: a page's window.open goes to the system's browser when it is a web link.
GtkWidget* GtkHostWindow::on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer self_ptr) {
  auto* self = static_cast<GtkHostWindow*>(self_ptr);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string u = uri ? uri : "";
  if (self->backend_->hooks().on_external_navigation && is_web_uri(u))
    self->backend_->hooks().on_external_navigation(u);
  return nullptr;
}

gboolean GtkHostWindow::on_key_press(GtkWidget*, GdkEventKey* e, gpointer self_ptr) {
  auto* self = static_cast<GtkHostWindow*>(self_ptr);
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
}

gboolean GtkHostWindow::on_delete(GtkWidget*, GdkEvent*, gpointer self_ptr) {
  auto* self = static_cast<GtkHostWindow*>(self_ptr);
  auto& hook = self->backend_->hooks().on_close_requested;
  return hook && hook(self->spec_.label) ? TRUE : FALSE;
}

void GtkHostWindow::on_destroy(GtkWidget*, gpointer self_ptr) {
  auto* self = static_cast<GtkHostWindow*>(self_ptr);
  self->open_.store(false);
  self->window_ = nullptr;
  self->view_ = nullptr;
  self->drop_held_input();
  self->retired_view_.reset();
  self->backend_->forget(self->spec_.label);
}

// Files dragged from the desktop reach the page as the window host's drag-and-drop events: "enter"
// (the first motion over the view), "over" (each motion, with the pointer in page pixels), "leave",
// and "drop" with the paths. The handlers return FALSE so the web view still handles the drag itself.
gboolean GtkHostWindow::on_drag_motion(GtkWidget*, GdkDragContext*, gint x, gint y, guint, gpointer self_ptr) {
  auto* self = static_cast<GtkHostWindow*>(self_ptr);
  auto& hook = self->backend_->hooks().on_drag_drop;
  if (!hook) return FALSE;
  if (!self->drag_inside_) {
    self->drag_inside_ = true;
    hook(self->spec_.label, "enter", {}, x, y);
  }
  hook(self->spec_.label, "over", {}, x, y);
  return FALSE;
}

void GtkHostWindow::on_drag_leave(GtkWidget*, GdkDragContext*, guint, gpointer self_ptr) {
  auto* self = static_cast<GtkHostWindow*>(self_ptr);
  if (!self->drag_inside_) return;
  self->drag_inside_ = false;
  if (self->backend_->hooks().on_drag_drop) self->backend_->hooks().on_drag_drop(self->spec_.label, "leave", {}, 0, 0);
}

void GtkHostWindow::on_drag_data_received(GtkWidget*, GdkDragContext*, gint x, gint y, GtkSelectionData* data, guint,
                                          guint, gpointer self_ptr) {
  auto* self = static_cast<GtkHostWindow*>(self_ptr);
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
  if (!paths.empty() && self->backend_->hooks().on_drag_drop)
    self->backend_->hooks().on_drag_drop(self->spec_.label, "drop", paths, x, y);
}

void GtkHostWindow::connect_signals() {
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&GtkBackend::on_decide_policy), backend_);
  g_signal_connect(view_, "event", G_CALLBACK(&GtkHostWindow::on_view_input), this);
  g_signal_connect(view_, "button-press-event", G_CALLBACK(&GtkHostWindow::on_button_press), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(&GtkHostWindow::on_load_changed), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(&GtkHostWindow::on_web_process_terminated), this);
  g_signal_connect(view_, "create", G_CALLBACK(&GtkHostWindow::on_create), this);
  g_signal_connect(window_, "key-press-event", G_CALLBACK(&GtkHostWindow::on_key_press), this);
  g_signal_connect(window_, "delete-event", G_CALLBACK(&GtkHostWindow::on_delete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(&GtkHostWindow::on_destroy), this);
  if (spec_.drag_drop) {
    g_signal_connect(view_, "drag-motion", G_CALLBACK(&GtkHostWindow::on_drag_motion), this);
    g_signal_connect(view_, "drag-leave", G_CALLBACK(&GtkHostWindow::on_drag_leave), this);
    g_signal_connect(view_, "drag-data-received", G_CALLBACK(&GtkHostWindow::on_drag_data_received), this);
  }
}

Status GtkHostWindow::paint_background(const std::string& color) {
  GdkRGBA rgba{};
  if (!gdk_rgba_parse(&rgba, color.c_str())) return make_error("not a colour: " + color);
  // The page gives its background once it has drawn its first frame; when the window already has that
  // colour (kept from the last start), setting it again would have the web view draw the whole page anew.
  if (painted_background_ && gdk_rgba_equal(&*painted_background_, &rgba)) return {};
  if (view_) webkit_web_view_set_background_color(view_, &rgba);
  if (!window_) return {};
  if (!background_css_) {
    background_css_.reset(gtk_css_provider_new());
    gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(window_)),
                                   GTK_STYLE_PROVIDER(background_css_.get()), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  }
  const std::string rule = "window { background-color: " + color + "; }";
  if (!gtk_css_provider_load_from_data(background_css_.get(), rule.c_str(), -1, nullptr))
    return make_error("not a colour: " + color);
  painted_background_ = rgba;
  return {};
}

Status GtkHostWindow::set_background(const std::string& color) {
  return on_main([&]() -> Status { return paint_background(color); });
}

Status GtkHostWindow::create(WebKitWebContext* context, const std::vector<std::string>& scripts,
                             const std::string& page_url, bool automation) {
  GObjectPtr<WebKitUserContentManager> ucm(webkit_user_content_manager_new());
  WebKitUserScript* keys = webkit_user_script_new(kKeyTakenScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm.get(), keys);
  webkit_user_script_unref(keys);
  for (const auto& s : scripts) {
    WebKitUserScript* us = webkit_user_script_new(s.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm.get(), us);
    webkit_user_script_unref(us);
  }
  g_signal_connect(ucm.get(), "script-message-received::vornIpc", G_CALLBACK(&GtkHostWindow::on_script_message), this);
  webkit_user_content_manager_register_script_message_handler(ucm.get(), "vornIpc");
  g_signal_connect(ucm.get(), "script-message-received::vornKeys", G_CALLBACK(&GtkHostWindow::on_key_taken), this);
  webkit_user_content_manager_register_script_message_handler(ucm.get(), "vornKeys");

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", ucm.get(),
                                       "is-controlled-by-automation", automation ? TRUE : FALSE, nullptr));
  if (!view_) return make_error("the web view could not be created");

  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_developer_extras(settings, spec_.devtools);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  webkit_settings_set_media_playback_requires_user_gesture(settings, FALSE);
  choose_drawing_mode(settings);

  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  if (spec_.background) {
    Status painted = paint_background(*spec_.background);
    if (!painted) log::diagnostic(log::Level::Warn, "window background: " + painted.error());
  }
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
  connect_signals();
  open_.store(true);

  webkit_web_view_load_uri(view_, page_url.c_str());
  gtk_widget_grab_focus(GTK_WIDGET(view_));
  if (spec_.visible) gtk_widget_show_all(GTK_WIDGET(window_));
  return {};
}

}  // namespace host::gtk
