// The WebKitGTK back end: the event loop and its queue of work from other threads, the web context
// with the custom schemes and the page-bytes module, navigation policy, dialogs, and the window list.
// The windows themselves are in gtk_window.cpp.
#include <gio/gunixfdlist.h>
#include <glib-unix.h>

#include <csignal>
#include <filesystem>
#include <thread>
#include <utility>

#include "backend/gtk/gtk_backend.hpp"
#include "backend/gtk/gtk_schemes.hpp"
#include "backend/gtk/page_bytes_message.hpp"
#include "host/log.hpp"
#include "host/paths.hpp"

namespace host {

namespace {
std::thread::id g_main_thread;
}  // namespace

bool on_gtk_main_thread() { return std::this_thread::get_id() == g_main_thread; }

namespace gtk {

namespace {

bool is_web_address(const std::string& uri) { return uri.rfind("http://", 0) == 0 || uri.rfind("https://", 0) == 0; }

// The folder of the module that lets the page's process read large byte answers itself, as the build
// lays it out beside the executable's folder (lib/<program>/web-process); none when it is missing (the
// shell then reads them).
std::string page_bytes_module_dir(const std::string& program) {
  auto exe = paths::executable_dir();
  if (!exe) return {};
  std::error_code ec;
  auto dir = std::filesystem::weakly_canonical(*exe / ".." / "lib" / program / "web-process", ec);
  if (ec || !std::filesystem::is_regular_file(dir / page_bytes::kModuleFile, ec)) return {};
  return dir.string();
}


// The page's process answered a file hand-over (or failed to); `pending` is the caller's done callback.
void on_page_bytes_answer(GObject* view, GAsyncResult* result, gpointer pending) {
  std::unique_ptr<std::function<void(bool)>> done(static_cast<std::function<void(bool)>*>(pending));
  GError* error = nullptr;
  GObjectPtr<WebKitUserMessage> reply(webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(view), result, &error));
  bool taken = reply && g_strcmp0(webkit_user_message_get_name(reply.get()), page_bytes::kDelivered) == 0;
  g_clear_error(&error);
  (*done)(taken);
}

}  // namespace

std::vector<std::shared_ptr<Window>> GtkBackend::windows() {
  std::lock_guard lock(windows_mu_);
  std::vector<std::shared_ptr<Window>> out;
  for (auto& [k, w] : windows_) out.push_back(w);
  return out;
}

void GtkBackend::eval(const std::string& webview, std::string script) {
  post([this, webview, script = std::move(script)] {
    auto w = find(webview);
    if (!w || !w->view()) return;
    webkit_web_view_evaluate_javascript(w->view(), script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  });
}

void GtkBackend::send_file(const std::string& webview, std::shared_ptr<FileHandle> file, std::uint64_t ok_id,
                           std::uint64_t err_id, std::string shown_path, std::function<void(bool)> done) {
  auto send = [this, webview, file = std::move(file), ok_id, err_id, shown_path = std::move(shown_path),
               done = std::move(done)]() mutable {
    auto w = find(webview);
    if (module_dir_.empty() || !w || !w->view() || !file || !file->valid()) return done(false);
    GObjectPtr<GUnixFDList> fds(g_unix_fd_list_new());
    // A duplicate travels; ours stays for a fallback.
    if (g_unix_fd_list_append(fds.get(), file->get(), nullptr) < 0) return done(false);
    GVariant* params = g_variant_new(page_bytes::kParameters, static_cast<double>(ok_id),
                                     static_cast<double>(err_id), shown_path.c_str());
    WebKitUserMessage* message = webkit_user_message_new_with_fd_list(page_bytes::kMessage, params, fds.get());
    // Held until the page's process answers: without the module it refuses, and the file is read here.
    auto* pending = new std::function<void(bool)>(std::move(done));
    webkit_web_view_send_message_to_page(w->view(), message, nullptr, &on_page_bytes_answer, pending);
  };
  if (on_gtk_main_thread()) send();
  else post(std::move(send));
}

void GtkBackend::reload(const std::string& webview) {
  if (auto w = find(webview)) w->reload();
}

void GtkBackend::show_error_page(const std::string& webview, const ErrorPage& page) {
  if (auto w = find(webview)) w->show_error_page(page);
}

void GtkBackend::choose_files(FileDialogKind kind, const FileDialogOptions& options,
                              std::function<void(Result<std::vector<std::string>>)> done) {
  dialogs_.choose_files(kind, options, std::move(done));
}

void GtkBackend::show_message(const MessageDialogOptions& options, std::function<void(Result<std::string>)> done) {
  dialogs_.show_message(options, std::move(done));
}

void GtkBackend::post(std::function<void()> fn) {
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

int GtkBackend::run_loop() {
  gtk_main();
  return exit_code_;
}

void GtkBackend::quit(int code) {
  post([this, code] {
    exit_code_ = code;
    if (gtk_main_level() > 0) gtk_main_quit();
  });
}

std::shared_ptr<GtkHostWindow> GtkBackend::find(const std::string& label) {
  std::lock_guard lock(windows_mu_);
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

void GtkBackend::forget(const std::string& label) {
  bool empty;
  {
    std::lock_guard lock(windows_mu_);
    windows_.erase(label);
    empty = windows_.empty();
  }
  if (empty && hooks_.on_all_windows_closed) hooks_.on_all_windows_closed();
}

bool GtkBackend::is_app_uri(const std::string& uri) const {
  const std::string origin = page_.app_scheme + "://localhost";
  return uri.compare(0, origin.size(), origin) == 0 && (uri.size() == origin.size() || uri[origin.size()] == '/');
}

gboolean GtkBackend::drain(gpointer self_ptr) {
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

gboolean GtkBackend::on_unix_signal(gpointer self) {
  static_cast<GtkBackend*>(self)->quit(0);
  return G_SOURCE_CONTINUE;
}

void GtkBackend::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self_ptr) {
  auto* self = static_cast<GtkBackend*>(self_ptr);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, self->page_.program_name.c_str());
  webkit_application_info_set_version(info, 1, 0, 0);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(&GtkBackend::on_automation_create_web_view), self);
}

WebKitWebView* GtkBackend::on_automation_create_web_view(WebKitAutomationSession*, gpointer self) {
  auto w = static_cast<GtkBackend*>(self)->find("main");
  return w ? w->view() : nullptr;
}

Status GtkBackend::init(BackendHooks hooks, PageSetup page) {
  g_main_thread = std::this_thread::get_id();
  if (!gtk_init_check(nullptr, nullptr)) return make_error("cannot open the display (is DISPLAY set?)");
  // A terminal's Ctrl+C or a service manager's stop ends the loop like a last window closing, so the
  // app's exit work (ending child programs) still runs.
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) g_unix_signal_add(sig, &GtkBackend::on_unix_signal, this);
  hooks_ = std::move(hooks);
  page_ = std::move(page);
  // The app's icon stands for every window until the page sets one of its own. The pixels are
  // constants of the executable, so GTK may keep pointing at them.
  if (const RgbaImage& icon = page_.default_icon; icon.rgba && icon.width > 0 && icon.height > 0) {
    GObjectPtr<GdkPixbuf> pb(gdk_pixbuf_new_from_data(icon.rgba, GDK_COLORSPACE_RGB, TRUE, 8,
                                                      static_cast<int>(icon.width), static_cast<int>(icon.height),
                                                      static_cast<int>(icon.width * 4), nullptr, nullptr));
    gtk_window_set_default_icon(pb.get());
  }

  std::string data_dir = page_.profile_dir + "/webview";
  std::string cache_dir = page_.profile_dir + "/webview-cache";
  GObjectPtr<WebKitWebsiteDataManager> manager(webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr));
  context_.reset(webkit_web_context_new_with_website_data_manager(manager.get()));
  // A modest memory cache: without one (the document viewer's model) the page's first style
  // resolution at start took 130-150 ms instead of 20-35 (the same page and style sheet).
  webkit_web_context_set_cache_model(context_.get(), WEBKIT_CACHE_MODEL_DOCUMENT_BROWSER);
  // The page reads the desktop's languages (a German desktop gets German texts on its first start).
  if (!page_.languages.empty()) {
    std::vector<const gchar*> languages;
    for (const auto& l : page_.languages) languages.push_back(l.c_str());
    languages.push_back(nullptr);
    webkit_web_context_set_preferred_languages(context_.get(), languages.data());
  }

  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_.get());
  auto register_scheme = [&](const std::string& name, SchemeHandler* handler) {
    webkit_web_context_register_uri_scheme(context_.get(), name.c_str(), on_scheme_request, handler, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(security, name.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, name.c_str());
  };
  register_scheme(page_.app_scheme, &page_.app_handler);
  // The module that lets the page's process read the files of large byte answers itself.
  if (!page_.program_name.empty()) module_dir_ = page_bytes_module_dir(page_.program_name);
  if (!module_dir_.empty())
    webkit_web_context_set_web_extensions_directory(context_.get(), module_dir_.c_str());
  for (auto& [name, handler] : page_.schemes) register_scheme(name, &handler);

  if (page_.allow_automation) {
    webkit_web_context_set_automation_allowed(context_.get(), TRUE);
    g_signal_connect(context_.get(), "automation-started", G_CALLBACK(&GtkBackend::on_automation_started), this);
  }
  return {};
}

gboolean GtkBackend::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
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
  if (backend->hooks_.on_external_navigation && is_web_address(uri))
    backend->hooks_.on_external_navigation(uri);
  else
    log::diagnostic(log::Level::Warn, "blocked navigation to " + uri);
  return TRUE;
}

Result<std::shared_ptr<Window>> GtkBackend::create_window(const WindowSpec& spec) {
  auto w = std::make_shared<GtkHostWindow>(this, spec);
  {
    std::lock_guard lock(windows_mu_);
    if (windows_.count(spec.label)) return make_error("a window labelled " + spec.label + " exists already");
    windows_[spec.label] = w;
  }
  std::string url = page_.app_scheme + "://localhost/" + spec.url;
  Status st = w->create(context_.get(), page_.user_scripts, url, page_.allow_automation);
  if (!st) {
    std::lock_guard lock(windows_mu_);
    windows_.erase(spec.label);
    return make_error(st.error());
  }
  return std::static_pointer_cast<Window>(w);
}

}  // namespace gtk

std::shared_ptr<Backend> make_gtk_backend() { return std::make_shared<gtk::GtkBackend>(); }

}  // namespace host
