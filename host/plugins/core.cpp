// The framework's built-in modules reached as "plugin:<module>|<command>": window, event, app, path,
// webview, resources, image, menu and tray.
#include <glib.h>
#include <png.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <map>

#include "host/app.hpp"
#include "host/resources.hpp"
#include "plugins/fs.hpp"

namespace host {

namespace {

namespace fs = std::filesystem;

using Handler = std::function<void(CommandCall&)>;

// A module: a table of commands, each answering its call's responder.
class CoreModule : public Plugin {
 public:
  CoreModule(std::string name, std::map<std::string, Handler> commands)
      : name_(std::move(name)), commands_(std::move(commands)) {}
  std::string name() const override { return name_; }
  bool handle(const std::string& command, CommandCall& call) override {
    auto it = commands_.find(command);
    if (it == commands_.end()) return false;
    it->second(call);
    return true;
  }

 private:
  std::string name_;
  std::map<std::string, Handler> commands_;
};

std::string string_arg(const CommandCall& call, const char* key, std::string fallback = {}) {
  const Json* v = call.arg(key);
  return v && v->is_string() ? v->get<std::string>() : fallback;
}

template <class T>
void answer(const CommandCall& call, const Result<T>& r, std::function<Json(const T&)> to_json) {
  if (r) call.responder.resolve(to_json(*r));
  else call.responder.reject(r.error());
}

void answer_status(const CommandCall& call, const Status& st) {
  if (st) call.responder.resolve(nullptr);
  else call.responder.reject(st.error());
}

Json size_json(const PhysicalSize& s) { return Json{{"width", s.width}, {"height", s.height}}; }
Json position_json(const PhysicalPosition& p) { return Json{{"x", p.x}, {"y", p.y}}; }
Json monitor_json(const Monitor& m) {
  return Json{{"name", m.name},
              {"position", position_json(m.position)},
              {"size", size_json(m.size)},
              {"workArea", {{"position", position_json(m.work_position)}, {"size", size_json(m.work_size)}}},
              {"scaleFactor", m.scale_factor}};
}
Json optional_monitor_json(const std::optional<Monitor>& m) { return m ? monitor_json(*m) : Json(nullptr); }

// PNG bytes to RGBA (8 bits a channel, not premultiplied).
Result<std::vector<std::uint8_t>> decode_png(const std::vector<std::uint8_t>& bytes, std::uint32_t& w,
                                             std::uint32_t& h) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()))
    return make_error(std::string("the image is not a PNG: ") + image.message);
  image.format = PNG_FORMAT_RGBA;
  if (image.width == 0 || image.height == 0 || image.width > 4096 || image.height > 4096) {
    png_image_free(&image);
    return make_error("the image size is not supported");
  }
  std::vector<std::uint8_t> rgba(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, rgba.data(), 0, nullptr)) {
    png_image_free(&image);
    return make_error(std::string("the PNG could not be decoded: ") + image.message);
  }
  w = image.width;
  h = image.height;
  return rgba;
}

Result<std::vector<std::uint8_t>> bytes_arg(const CommandCall& call, const char* key) {
  if (is_bytes(call.payload)) return std::get<std::vector<std::uint8_t>>(call.payload);
  const Json* v = call.arg(key);
  if (!v || !v->is_array()) return make_error(std::string("missing bytes in `") + key + "`");
  std::vector<std::uint8_t> out;
  out.reserve(v->size());
  for (const auto& b : *v) {
    if (!b.is_number_unsigned() || b.get<std::uint64_t>() > 255) return make_error("bytes must be numbers from 0 to 255");
    out.push_back(static_cast<std::uint8_t>(b.get<std::uint64_t>()));
  }
  return out;
}

// An image held for the page by resource id.
struct ImageResource : Resource {
  std::vector<std::uint8_t> rgba;
  std::uint32_t width = 0, height = 0;
  std::string kind() const override { return "image"; }
};

Result<std::shared_ptr<ImageResource>> image_from(const CommandCall& call, const Json* v) {
  // An image argument is a resource id of an image, or PNG bytes.
  if (v && v->is_number_unsigned()) {
    auto img = resources().get_as<ImageResource>(static_cast<ResourceId>(v->get<std::uint64_t>()));
    if (!img) return make_error("no image with that resource id");
    return img;
  }
  auto bytes = v && v->is_array() ? bytes_arg(call, "value") : bytes_arg(call, "bytes");
  if (!bytes) return make_error(bytes.error());
  auto img = std::make_shared<ImageResource>();
  auto rgba = decode_png(*bytes, img->width, img->height);
  if (!rgba) return make_error(rgba.error());
  img->rgba = std::move(*rgba);
  return img;
}

std::unique_ptr<Plugin> window_module() {
  auto target = [](CommandCall& call) -> std::shared_ptr<Window> {
    auto w = call.app->get_window(string_arg(call, "label", call.window));
    if (!w) call.responder.reject("window not found");
    return w;
  };
  std::map<std::string, Handler> c;
  auto status_cmd = [&](const char* name, Status (Window::*fn)()) {
    c[name] = [target, fn](CommandCall& call) {
      if (auto w = target(call)) answer_status(call, ((*w).*fn)());
    };
  };
  status_cmd("minimize", &Window::minimize);
  status_cmd("toggle_maximize", &Window::toggle_maximize);
  status_cmd("internal_toggle_maximize", &Window::toggle_maximize);
  status_cmd("close", &Window::close);
  status_cmd("destroy", &Window::destroy);
  status_cmd("start_dragging", &Window::start_dragging);
  c["set_icon"] = [target](CommandCall& call) {
    auto w = target(call);
    if (!w) return;
    auto img = image_from(call, call.arg("value"));
    if (!img) return call.responder.reject(img.error());
    answer_status(call, w->set_icon_rgba((*img)->rgba, (*img)->width, (*img)->height));
  };
  c["get_all_windows"] = [](CommandCall& call) {
    Json labels = Json::array();
    for (const auto& w : call.app->windows()) labels.push_back(w->label());
    call.responder.resolve(labels);
  };
  c["scale_factor"] = [target](CommandCall& call) {
    if (auto w = target(call)) answer<double>(call, w->scale_factor(), [](const double& s) { return Json(s); });
  };
  auto size_cmd = [&](const char* name, Result<PhysicalSize> (Window::*fn)()) {
    c[name] = [target, fn](CommandCall& call) {
      if (auto w = target(call)) answer<PhysicalSize>(call, ((*w).*fn)(), size_json);
    };
  };
  size_cmd("inner_size", &Window::inner_size);
  size_cmd("outer_size", &Window::outer_size);
  auto pos_cmd = [&](const char* name, Result<PhysicalPosition> (Window::*fn)()) {
    c[name] = [target, fn](CommandCall& call) {
      if (auto w = target(call)) answer<PhysicalPosition>(call, ((*w).*fn)(), position_json);
    };
  };
  pos_cmd("inner_position", &Window::inner_position);
  pos_cmd("outer_position", &Window::outer_position);
  pos_cmd("cursor_position", &Window::cursor_position);
  auto flag_cmd = [&](const char* name, bool Window::Flags::*member) {
    c[name] = [target, member](CommandCall& call) {
      if (auto w = target(call))
        answer<Window::Flags>(call, w->flags(), [member](const Window::Flags& f) { return Json(f.*member); });
    };
  };
  flag_cmd("is_fullscreen", &Window::Flags::fullscreen);
  flag_cmd("is_minimized", &Window::Flags::minimized);
  flag_cmd("is_maximized", &Window::Flags::maximized);
  flag_cmd("is_focused", &Window::Flags::focused);
  flag_cmd("is_decorated", &Window::Flags::decorated);
  flag_cmd("is_resizable", &Window::Flags::resizable);
  flag_cmd("is_maximizable", &Window::Flags::maximizable);
  flag_cmd("is_minimizable", &Window::Flags::minimizable);
  flag_cmd("is_closable", &Window::Flags::closable);
  flag_cmd("is_visible", &Window::Flags::visible);
  flag_cmd("is_enabled", &Window::Flags::enabled);
  flag_cmd("is_always_on_top", &Window::Flags::always_on_top);
  c["title"] = [target](CommandCall& call) {
    if (auto w = target(call)) answer<std::string>(call, w->title(), [](const std::string& s) { return Json(s); });
  };
  c["theme"] = [target](CommandCall& call) {
    if (auto w = target(call)) answer<std::string>(call, w->theme(), [](const std::string& s) { return Json(s); });
  };
  c["current_monitor"] = [target](CommandCall& call) {
    if (auto w = target(call)) answer<std::optional<Monitor>>(call, w->current_monitor(), optional_monitor_json);
  };
  c["primary_monitor"] = [target](CommandCall& call) {
    if (auto w = target(call)) answer<std::optional<Monitor>>(call, w->primary_monitor(), optional_monitor_json);
  };
  c["available_monitors"] = [target](CommandCall& call) {
    if (auto w = target(call))
      answer<std::vector<Monitor>>(call, w->available_monitors(), [](const std::vector<Monitor>& ms) {
        Json a = Json::array();
        for (const auto& m : ms) a.push_back(monitor_json(m));
        return a;
      });
  };
  c["monitor_from_point"] = [target](CommandCall& call) {
    auto w = target(call);
    if (!w) return;
    const Json* x = call.arg("x");
    const Json* y = call.arg("y");
    if (!x || !y || !x->is_number() || !y->is_number()) return call.responder.reject("`x` and `y` must be numbers");
    auto ms = w->available_monitors();
    if (!ms) return call.responder.reject(ms.error());
    const double px = x->get<double>(), py = y->get<double>();
    for (const auto& m : *ms)
      if (px >= m.position.x && py >= m.position.y && px < m.position.x + double(m.size.width) &&
          py < m.position.y + double(m.size.height))
        return call.responder.resolve(monitor_json(m));
    call.responder.resolve(nullptr);
  };
  for (const char* mobile_only : {"activity_name", "scene_identifier"})
    c[mobile_only] = [](CommandCall& call) { call.responder.reject("not available on this platform"); };
  return std::make_unique<CoreModule>("window", std::move(c));
}

std::unique_ptr<Plugin> event_module() {
  std::map<std::string, Handler> c;
  c["listen"] = [](CommandCall& call) {
    const Json* event = call.arg("event");
    const Json* handler = call.arg("handler");
    if (!event || !event->is_string() || event->get_ref<const std::string&>().empty())
      return call.responder.reject("`event` must be a non-empty string");
    if (!handler || !handler->is_number_unsigned()) return call.responder.reject("`handler` must be a callback id");
    call.responder.resolve(call.app->add_listener(event->get<std::string>(), call.webview, handler->get<std::uint64_t>()));
  };
  c["unlisten"] = [](CommandCall& call) {
    const Json* event = call.arg("event");
    const Json* id = call.arg("eventId");
    if (!event || !event->is_string() || !id || !id->is_number_unsigned())
      return call.responder.reject("`event` and `eventId` are required");
    call.app->remove_listener(event->get<std::string>(), id->get<std::uint64_t>());
    call.responder.resolve(nullptr);
  };
  c["emit"] = [](CommandCall& call) {
    const Json* event = call.arg("event");
    if (!event || !event->is_string()) return call.responder.reject("`event` must be a string");
    const Json* payload = call.arg("payload");
    call.app->emit(event->get<std::string>(), payload ? *payload : Json(nullptr));
    call.responder.resolve(nullptr);
  };
  c["emit_to"] = [](CommandCall& call) {
    const Json* event = call.arg("event");
    if (!event || !event->is_string()) return call.responder.reject("`event` must be a string");
    const Json* payload = call.arg("payload");
    std::string label;
    if (const Json* t = call.arg("target"); t && t->is_object() && t->contains("label") && (*t)["label"].is_string())
      label = (*t)["label"].get<std::string>();
    else if (t && t->is_string())
      label = t->get<std::string>();
    if (label.empty()) call.app->emit(event->get<std::string>(), payload ? *payload : Json(nullptr));
    else call.app->emit_to(label, event->get<std::string>(), payload ? *payload : Json(nullptr));
    call.responder.resolve(nullptr);
  };
  return std::make_unique<CoreModule>("event", std::move(c));
}

constexpr const char* kFrameworkVersion = "1.0.0";

std::unique_ptr<Plugin> app_module() {
  std::map<std::string, Handler> c;
  c["version"] = [](CommandCall& call) { call.responder.resolve(call.app->context().version); };
  c["name"] = [](CommandCall& call) { call.responder.resolve(call.app->context().product_name); };
  c["identifier"] = [](CommandCall& call) { call.responder.resolve(call.app->context().identifier); };
  c["host_version"] = [](CommandCall& call) { call.responder.resolve(kFrameworkVersion); };
  c["bundle_type"] = [](CommandCall& call) { call.responder.resolve(nullptr); };  // not an installed package
  c["supports_multiple_windows"] = [](CommandCall& call) { call.responder.resolve(true); };
  // Application-level listeners exist for platforms with app lifecycle events; there are none here.
  c["register_listener"] = [](CommandCall& call) { call.responder.resolve(nullptr); };
  c["remove_listener"] = [](CommandCall& call) { call.responder.resolve(nullptr); };
  return std::make_unique<CoreModule>("app", std::move(c));
}

std::unique_ptr<Plugin> path_module() {
  std::map<std::string, Handler> c;
  c["resolve_directory"] = [](CommandCall& call) {
    const Json* d = call.arg("directory");
    if (!d) return call.responder.reject("`directory` is required");
    // The same folders as the file system's base directories, so the two always agree.
    auto dir = parse_base_directory(*d);
    if (!dir) return call.responder.reject(dir.error());
    auto base = base_directory_path(*dir, call.app->context().identifier);
    if (!base) return call.responder.reject(base.error());
    std::string path = base->string();
    if (const Json* p = call.arg("path"); p && p->is_string() && !p->get_ref<const std::string&>().empty())
      path = (fs::path(path) / p->get<std::string>()).string();
    call.responder.resolve(path);
  };
  auto paths_arg = [](const CommandCall& call, std::vector<std::string>& out) -> bool {
    const Json* p = call.arg("paths");
    if (!p || !p->is_array()) return false;
    for (const auto& e : *p) {
      if (!e.is_string()) return false;
      out.push_back(e.get<std::string>());
    }
    return true;
  };
  c["join"] = [paths_arg](CommandCall& call) {
    std::vector<std::string> parts;
    if (!paths_arg(call, parts)) return call.responder.reject("`paths` must be a list of strings");
    fs::path p;
    for (const auto& s : parts) p /= s;
    call.responder.resolve(p.lexically_normal().string());
  };
  c["resolve"] = [paths_arg](CommandCall& call) {
    std::vector<std::string> parts;
    if (!paths_arg(call, parts)) return call.responder.reject("`paths` must be a list of strings");
    std::error_code ec;
    fs::path p = fs::current_path(ec);
    for (const auto& s : parts) p /= s;
    call.responder.resolve(p.lexically_normal().string());
  };
  auto path_cmd = [&](const char* name, std::function<Result<Json>(const fs::path&, const CommandCall&)> fn) {
    c[name] = [fn](CommandCall& call) {
      const Json* p = call.arg("path");
      if (!p || !p->is_string()) return call.responder.reject("`path` must be a string");
      auto r = fn(fs::path(p->get<std::string>()), call);
      if (r) call.responder.resolve(*r);
      else call.responder.reject(r.error());
    };
  };
  path_cmd("normalize", [](const fs::path& p, const CommandCall&) -> Result<Json> {
    return Json(p.empty() ? std::string(".") : p.lexically_normal().string());
  });
  path_cmd("dirname", [](const fs::path& p, const CommandCall&) -> Result<Json> {
    if (!p.has_parent_path()) return make_error("the path has no parent");
    return Json(p.parent_path().string());
  });
  path_cmd("extname", [](const fs::path& p, const CommandCall&) -> Result<Json> {
    std::string e = p.extension().string();
    if (e.empty()) return make_error("the path has no extension");
    return Json(e.substr(1));
  });
  path_cmd("basename", [](const fs::path& p, const CommandCall& call) -> Result<Json> {
    std::string name = p.filename().string();
    if (name.empty()) return make_error("the path has no file name");
    std::string ext = string_arg(call, "ext");
    if (!ext.empty() && name.size() > ext.size() && name.compare(name.size() - ext.size(), ext.size(), ext) == 0)
      name.resize(name.size() - ext.size());
    return Json(name);
  });
  path_cmd("is_absolute", [](const fs::path& p, const CommandCall&) -> Result<Json> { return Json(p.is_absolute()); });
  return std::make_unique<CoreModule>("path", std::move(c));
}

std::unique_ptr<Plugin> webview_module() {
  std::map<std::string, Handler> c;
  c["get_all_webviews"] = [](CommandCall& call) {
    Json a = Json::array();
    for (const auto& w : call.app->windows()) a.push_back({{"windowLabel", w->label()}, {"label", w->label()}});
    call.responder.resolve(a);
  };
  // One web view fills each window: its geometry is the window's inner area.
  c["webview_position"] = [](CommandCall& call) { call.responder.resolve(Json{{"x", 0}, {"y", 0}}); };
  c["webview_size"] = [](CommandCall& call) {
    auto w = call.app->get_window(string_arg(call, "label", call.webview));
    if (!w) return call.responder.reject("web view not found");
    answer<PhysicalSize>(call, w->inner_size(), size_json);
  };
  c["internal_toggle_devtools"] = [](CommandCall& call) {
    auto w = call.app->get_window(call.window);
    if (!w) return call.responder.reject("window not found");
    answer_status(call, w->toggle_devtools());
  };
  return std::make_unique<CoreModule>("webview", std::move(c));
}

std::unique_ptr<Plugin> resources_module() {
  std::map<std::string, Handler> c;
  c["close"] = [](CommandCall& call) {
    const Json* rid = call.arg("rid");
    if (!rid || !rid->is_number_unsigned()) return call.responder.reject("`rid` must be a resource id");
    answer_status(call, resources().close(static_cast<ResourceId>(rid->get<std::uint64_t>())));
  };
  return std::make_unique<CoreModule>("resources", std::move(c));
}

std::unique_ptr<Plugin> image_module() {
  std::map<std::string, Handler> c;
  auto add = [](const CommandCall& call, std::shared_ptr<ImageResource> img) {
    call.responder.resolve(resources().add(std::move(img), call.webview));
  };
  c["new"] = [add](CommandCall& call) {
    const Json* w = call.arg("width");
    const Json* h = call.arg("height");
    auto rgba = bytes_arg(call, "rgba");
    if (!rgba) return call.responder.reject(rgba.error());
    if (!w || !h || !w->is_number_unsigned() || !h->is_number_unsigned())
      return call.responder.reject("`width` and `height` must be positive numbers");
    auto img = std::make_shared<ImageResource>();
    img->width = w->get<std::uint32_t>();
    img->height = h->get<std::uint32_t>();
    if (img->width == 0 || img->height == 0 || rgba->size() != std::size_t(img->width) * img->height * 4)
      return call.responder.reject("the pixel data does not match the size");
    img->rgba = std::move(*rgba);
    add(call, img);
  };
  c["from_bytes"] = [add](CommandCall& call) {
    auto img = image_from(call, nullptr);
    if (!img) return call.responder.reject(img.error());
    add(call, *img);
  };
  c["from_path"] = [add](CommandCall& call) {
    const Json* p = call.arg("path");
    if (!p || !p->is_string()) return call.responder.reject("`path` must be a string");
    std::string path = p->get<std::string>();
    call.app->runtime().spawn_blocking([call, path, add] {
      gchar* data = nullptr;
      gsize len = 0;
      if (!g_file_get_contents(path.c_str(), &data, &len, nullptr)) return call.responder.reject("cannot read " + path);
      std::vector<std::uint8_t> bytes(data, data + len);
      g_free(data);
      auto img = std::make_shared<ImageResource>();
      auto rgba = decode_png(bytes, img->width, img->height);
      if (!rgba) return call.responder.reject(rgba.error());
      img->rgba = std::move(*rgba);
      add(call, img);
    });
  };
  c["rgba"] = [](CommandCall& call) {
    const Json* rid = call.arg("rid");
    auto img = rid && rid->is_number_unsigned() ? resources().get_as<ImageResource>(rid->get<ResourceId>()) : nullptr;
    if (!img) return call.responder.reject("no image with that resource id");
    call.responder.resolve(Json(img->rgba));
  };
  c["size"] = [](CommandCall& call) {
    const Json* rid = call.arg("rid");
    auto img = rid && rid->is_number_unsigned() ? resources().get_as<ImageResource>(rid->get<ResourceId>()) : nullptr;
    if (!img) return call.responder.reject("no image with that resource id");
    call.responder.resolve(Json{{"width", img->width}, {"height", img->height}});
  };
  return std::make_unique<CoreModule>("image", std::move(c));
}

// Menus and tray icons do not exist in this window host: every call says so.
std::unique_ptr<Plugin> unavailable_module(const char* name, std::vector<const char*> commands, const char* message) {
  std::map<std::string, Handler> c;
  for (const char* cmd : commands) c[cmd] = [message](CommandCall& call) { call.responder.reject(message); };
  return std::make_unique<CoreModule>(name, std::move(c));
}

}  // namespace

std::vector<std::unique_ptr<Plugin>> make_core_plugins() {
  std::vector<std::unique_ptr<Plugin>> out;
  out.push_back(window_module());
  out.push_back(event_module());
  out.push_back(app_module());
  out.push_back(path_module());
  out.push_back(webview_module());
  out.push_back(resources_module());
  out.push_back(image_module());
  out.push_back(unavailable_module(
      "menu",
      {"new", "append", "prepend", "insert", "remove", "remove_at", "items", "get", "popup", "create_default",
       "set_as_app_menu", "set_as_window_menu", "text", "set_text", "is_enabled", "set_enabled", "set_accelerator",
       "set_as_windows_menu_for_nsapp", "set_as_help_menu_for_nsapp", "is_checked", "set_checked", "set_icon"},
      "menus are not available in this window host"));
  out.push_back(unavailable_module("tray",
                                   {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip",
                                    "set_title", "set_visible", "set_temp_dir_path", "set_icon_as_template",
                                    "set_icon_with_as_template", "set_show_menu_on_left_click"},
                                   "tray icons are not available in this window host"));
  return out;
}

}  // namespace host
