// The desktop's handlers on Linux: GIO (xdg-open as the fallback) and the file manager's D-Bus
// interface.
#include "host/desktop_open.hpp"

#include <gio/gio.h>
#include <sys/wait.h>

#include <filesystem>
#include <set>

#include "platform/linux/gobject_ptr.hpp"

namespace host::desktop {

namespace fs = std::filesystem;

namespace {

std::string gerror_text(GError* error) {
  std::string text = error && error->message ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

}  // namespace

Status open_default(const std::string& uri, const std::string& what) {
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) return {};
  std::string gio_error = gerror_text(error);
  gchar* argv[] = {const_cast<gchar*>("xdg-open"), const_cast<gchar*>(uri.c_str()), nullptr};
  error = nullptr;
  GPid pid = 0;
  if (!g_spawn_async(nullptr, argv, nullptr,
                     static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL |
                                              G_SPAWN_STDERR_TO_DEV_NULL | G_SPAWN_DO_NOT_REAP_CHILD),
                     nullptr, nullptr, &pid, &error)) {
    g_clear_error(&error);
    return make_error("Failed to open " + what + ": " + gio_error);
  }
  // xdg-open hands the address on and ends; one that ends badly found no handler, which is a failure
  // to report, not a success. One still running after a moment has started a handler.
  for (int waited_ms = 0; waited_ms < 3000; waited_ms += 50) {
    int status = 0;
    pid_t ended = waitpid(pid, &status, WNOHANG);
    if (ended == pid) {
      g_spawn_close_pid(pid);
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
      return make_error("Failed to open " + what + ": " + gio_error);
    }
    if (ended < 0) return {};  // reaped elsewhere: nothing more to learn
    g_usleep(50 * 1000);
  }
  // Reaped whenever it ends.
  g_child_watch_add(pid, [](GPid child, gint, gpointer) { g_spawn_close_pid(child); }, nullptr);
  return {};
}

std::string file_uri(const std::string& path) {
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  std::string out = uri ? uri : "";
  g_free(uri);
  return out;
}

Status reveal(const std::vector<std::string>& paths) {
  GError* error = nullptr;
  GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
  if (bus) {
    GVariantBuilder uris;
    g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
    for (const auto& p : paths) g_variant_builder_add(&uris, "s", file_uri(p).c_str());
    GVariant* reply = g_dbus_connection_call_sync(
        bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(ass)", &uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (reply) {
      g_variant_unref(reply);
      return {};
    }
  }
  g_clear_error(&error);
  // No file manager answers on the bus: open each parent folder instead.
  std::set<std::string> parents;
  for (const auto& p : paths) parents.insert(fs::path(p).parent_path().string());
  for (const auto& parent : parents)
    if (auto s = open_default(file_uri(parent), parent); !s) return s;
  return {};
}

bool content_is_program(std::string_view head) {
  gboolean uncertain = FALSE;
  gchar* type = g_content_type_guess(nullptr, reinterpret_cast<const guchar*>(head.data()), head.size(), &uncertain);
  bool program = false;
  for (const char* kind : {"application/x-executable", "application/x-sharedlib", "application/x-desktop",
                           "application/x-ms-dos-executable", "application/x-msdownload", "application/x-msi",
                           "application/x-java-archive", "application/vnd.appimage", "application/x-pie-executable"}) {
    if (type && g_content_type_is_a(type, kind)) program = true;
  }
  g_free(type);
  return program;
}

}  // namespace host::desktop
