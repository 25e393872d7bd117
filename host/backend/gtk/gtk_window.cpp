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

void GtkHostWindow::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self_ptr) {
  auto* self = static_cast<GtkHostWindow*>(self_ptr);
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
  for (const auto& s : scripts) {
    WebKitUserScript* us = webkit_user_script_new(s.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm.get(), us);
    webkit_user_script_unref(us);
  }
  g_signal_connect(ucm.get(), "script-message-received::vornIpc", G_CALLBACK(&GtkHostWindow::on_script_message), this);
  webkit_user_content_manager_register_script_message_handler(ucm.get(), "vornIpc");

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
