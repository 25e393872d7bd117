// Baseline for the command round-trip benchmark: the same page -> host -> page trip over a bare
// WebKitGTK web view, without the shell's bridge (no invoke key, admission, routing or task pools).
//
// The page posts a JSON call through a script-message handler, the host reads the callback id and
// answers with webkit_web_view_evaluate_javascript, and the page awaits that answer before the next
// call. The page-side call mirrors the bridge's own (two registered callbacks, JSON text, one
// promise per call), so the difference to the shell's figure is what the shell adds.
//
// Usage: bench_roundtrip_baseline [round trips]   (default 10000; prints one JSON line)
//        VORN_WEBDRIVER=1 bench_roundtrip_baseline   (waits for a WebDriver session to run the loop)
//        bench_roundtrip_baseline --page <html file> --assets <folder> --size <w>x<h>
//            shows a static page in a window of that size until it is closed or ended: the page as the
//            address "/" of a custom scheme, every other address a file of the folder (the start-up
//            benchmark, bench/first_paint.mjs, shows a copy of the shell's first screen this way)
// Run it under the same display and WEBKIT_* settings as the shell it is compared with; it picks its
// drawing mode as the shell does.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>

#include "backend/gtk/gtk_rendering.hpp"

namespace {

// The measuring loop is the one bench/roundtrip_shell.mjs runs in the shell's page: a warm-up, then
// the round trips in batches of 100 timed with performance.now() (which WebKit rounds to 1 ms, so
// a single trip cannot be timed on its own); the median is taken over the batches' per-trip means.
constexpr const char* kPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>round trip baseline</title></head><body><p>baseline</p>
<script>
'use strict';
const post = window.webkit.messageHandlers.benchIpc;
const callbacks = new Map();
let nextId = 1;
function transformCallback(fn) { const id = nextId++; callbacks.set(id, fn); return id; }
window.__benchRunCallback = function (id, data) {
  const fn = callbacks.get(id);
  if (!fn) return;
  callbacks.delete(id);
  fn(data);
};
function invoke(cmd, args) {
  return new Promise(function (resolve, reject) {
    let errorId = 0;
    const okId = transformCallback(function (v) { callbacks.delete(errorId); resolve(v); });
    errorId = transformCallback(function (e) { callbacks.delete(okId); reject(String(e)); });
    post.postMessage(JSON.stringify({ cmd: cmd, callback: okId, error: errorId, key: 'baseline', payload: args === undefined ? {} : args }));
  });
}
async function measure(call, n, expected) {
  const BATCH = 100;
  let wrong = 0;
  for (let i = 0; i < 500; i++) if ((await call()) !== expected) wrong++;
  const perTrip = [];
  const t0 = performance.now();
  for (let done = 0; done < n; done += BATCH) {
    const size = Math.min(BATCH, n - done);
    const s = performance.now();
    for (let i = 0; i < size; i++) if ((await call()) !== expected) wrong++;
    perTrip.push((performance.now() - s) / size);
  }
  const total = performance.now() - t0;
  perTrip.sort(function (a, b) { return a - b; });
  const mid = perTrip.length >> 1;
  const median = perTrip.length % 2 ? perTrip[mid] : (perTrip[mid - 1] + perTrip[mid]) / 2;
  return { round_trips: n, total_ms: total, median_ms: median, wrong_answers: wrong };
}
window.__benchInvoke = invoke;
window.__benchMeasure = measure;
window.addEventListener('load', function () {
  const params = new URLSearchParams(location.search);
  if (params.get('driven') === '1') return;  // a WebDriver client runs the loop itself
  const n = Number(params.get('n')) || 10000;
  measure(function () { return invoke('plugin:app|version'); }, n, '1.0.0-beta.6').then(
    function (r) { window.webkit.messageHandlers.benchResult.postMessage(JSON.stringify(r)); },
    function (e) { window.webkit.messageHandlers.benchResult.postMessage(JSON.stringify({ error: String(e) })); });
});
</script></body></html>
)HTML";

struct Bench {
  WebKitWebView* view = nullptr;
  int exit_code = 1;
};

void on_call(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* bench = static_cast<Bench*>(data);
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  char* text = jsc_value_to_string(value);
  nlohmann::json msg = nlohmann::json::parse(text, nullptr, false);
  g_free(text);
  if (!msg.is_object() || !msg["callback"].is_number_unsigned()) return;
  const std::string answer = "window.__benchRunCallback(" + std::to_string(msg["callback"].get<std::uint64_t>()) +
                             "," + nlohmann::json("1.0.0-beta.6").dump() + ")";
  webkit_web_view_evaluate_javascript(bench->view, answer.c_str(), static_cast<gssize>(answer.size()), nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
}

void on_result(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* bench = static_cast<Bench*>(data);
  char* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
  nlohmann::json r = nlohmann::json::parse(text, nullptr, false);
  std::printf("%s\n", text);
  std::fflush(stdout);
  g_free(text);
  bench->exit_code = r.is_object() && !r.contains("error") ? 0 : 1;
  gtk_main_quit();
}

// The static page and its files, served from a custom scheme registered as the shell registers its
// own (secure, CORS-enabled), so both pages load the same way.
struct StaticPage {
  std::string page;    // the HTML file shown at "/"
  std::string assets;  // the folder of every other address
};

const char* mime_type(const std::string& path) {
  static const std::pair<const char*, const char*> kTypes[] = {
      {".html", "text/html"},  {".css", "text/css"},   {".js", "text/javascript"}, {".svg", "image/svg+xml"},
      {".png", "image/png"},   {".ico", "image/x-icon"}, {".woff2", "font/woff2"},  {".json", "application/json"}};
  for (const auto& [ext, type] : kTypes) {
    const size_t n = std::strlen(ext);
    if (path.size() >= n && path.compare(path.size() - n, n, ext) == 0) return type;
  }
  return "application/octet-stream";
}

void on_static_request(WebKitURISchemeRequest* request, gpointer data) {
  const auto* site = static_cast<const StaticPage*>(data);
  const std::string path = webkit_uri_scheme_request_get_path(request);
  std::string file;
  if (path.empty() || path == "/" || path == "/index.html")
    file = site->page;
  else if (path.find("..") == std::string::npos)
    file = site->assets + path;
  gchar* bytes = nullptr;
  gsize size = 0;
  GError* error = nullptr;
  if (file.empty() || !g_file_get_contents(file.c_str(), &bytes, &size, &error)) {
    if (!error) error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such file: %s", path.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  GInputStream* stream = g_memory_input_stream_new_from_data(bytes, static_cast<gssize>(size), g_free);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(size), mime_type(file));
  g_object_unref(stream);
}

// Shows the static page until the window closes or the program is ended.
int show_static_page(const StaticPage& site, int width, int height) {
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  webkit_web_context_register_uri_scheme(context, "bare", on_static_request, const_cast<StaticPage*>(&site), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "bare");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "bare");
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr));
  host::gtk::choose_drawing_mode(webkit_web_view_get_settings(view));
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  gtk_window_set_default_size(GTK_WINDOW(window), width, height);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) { gtk_main_quit(); }), nullptr);
  for (int sig : {SIGINT, SIGTERM})
    g_unix_signal_add(sig, +[](gpointer) -> gboolean {
      gtk_main_quit();
      return G_SOURCE_REMOVE;
    }, nullptr);
  webkit_web_view_load_uri(view, "bare://localhost/");
  gtk_widget_grab_focus(GTK_WIDGET(view));
  gtk_widget_show_all(window);
  gtk_main();
  g_object_unref(context);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--page") {
    StaticPage site;
    int width = 0, height = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
      const std::string flag = argv[i];
      if (flag == "--page") site.page = argv[i + 1];
      else if (flag == "--assets") site.assets = argv[i + 1];
      else if (flag == "--size") std::sscanf(argv[i + 1], "%dx%d", &width, &height);
    }
    if (site.page.empty() || site.assets.empty() || width <= 0 || height <= 0 || argc % 2 == 0) {
      std::fprintf(stderr, "usage: %s --page <html file> --assets <folder> --size <w>x<h>\n", argv[0]);
      return 2;
    }
    if (!gtk_init_check(nullptr, nullptr)) {
      std::fprintf(stderr, "bench_roundtrip_baseline: cannot open the display (is DISPLAY set?)\n");
      return 1;
    }
    return show_static_page(site, width, height);
  }
  long trips = 10000;
  if (argc > 1) {
    char* end = nullptr;
    trips = std::strtol(argv[1], &end, 10);
    if (!end || *end || trips <= 0) {
      std::fprintf(stderr, "usage: %s [round trips]\n", argv[0]);
      return 2;
    }
  }
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "bench_roundtrip_baseline: cannot open the display (is DISPLAY set?)\n");
    return 1;
  }

  Bench bench;
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  g_signal_connect(ucm, "script-message-received::benchIpc", G_CALLBACK(on_call), &bench);
  g_signal_connect(ucm, "script-message-received::benchResult", G_CALLBACK(on_result), &bench);
  webkit_user_content_manager_register_script_message_handler(ucm, "benchIpc");
  webkit_user_content_manager_register_script_message_handler(ucm, "benchResult");

  // With VORN_WEBDRIVER=1 the view is handed to a WebDriver session (as the shell does), which then
  // runs the loop through the page's __benchMeasure, so both sides can be measured the same way.
  const char* driven_env = std::getenv("VORN_WEBDRIVER");
  const bool driven = driven_env && std::string(driven_env) == "1";
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  bench.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", ucm,
                                            "is-controlled-by-automation", driven ? TRUE : FALSE, nullptr));
  g_object_unref(ucm);
  // The drawing mode the shell's window host picks for this machine.
  host::gtk::choose_drawing_mode(webkit_web_view_get_settings(bench.view));
  if (driven) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started",
                     G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer view) {
                       g_signal_connect(session, "create-web-view",
                                        G_CALLBACK(+[](WebKitAutomationSession*, gpointer v) -> WebKitWebView* {
                                          return WEBKIT_WEB_VIEW(v);
                                        }),
                                        view);
                     }),
                     bench.view);
  }

  // A shown window of the shell's size, so the page runs as the shell's does (not throttled as hidden).
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1180, 1000);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(bench.view));
  gtk_widget_show_all(window);
  g_signal_connect(bench.view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer) { gtk_main_quit(); }), nullptr);

  const std::string base = "http://localhost/?n=" + std::to_string(trips) + (driven ? "&driven=1" : "");
  webkit_web_view_load_html(bench.view, kPage, base.c_str());

  g_timeout_add_seconds(300, +[](gpointer) -> gboolean {
    std::fprintf(stderr, "bench_roundtrip_baseline: no result after 300 s\n");
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }, nullptr);
  gtk_main();
  gtk_widget_destroy(window);
  g_object_unref(context);
  return bench.exit_code;
}
