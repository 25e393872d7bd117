// The framework's built-in modules reached as "plugin:<module>|<command>": window, event, app, path,
// webview, resources, image, menu and tray.
#include <glib.h>
#include <png.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <map>

#include "host/app.hpp"
#include "host/command.hpp"
#include "host/resources.hpp"
#include "host/window_background.hpp"
#include "plugins/fs.hpp"

namespace host {

namespace {

namespace fs = std::filesystem;

// A module: its commands in a table, each with the thread it runs on.
class CoreModule : public Plugin {
 public:
  // Each builder below fills a local CommandTable and moves it in here when it is complete. This
  // class offers no way to add a command afterwards.
  CoreModule(std::string name, CommandTable commands) : name_(std::move(name)), commands_(std::move(commands)) {}
  std::string name() const override { return name_; }
  // The table's answer is passed straight back, so whether a command counts as handled is decided
  // by dispatch alone.
  bool handle(const std::string& command, CommandCall& call) override { return commands_.dispatch(command, call); }

 private:
  std::string name_;
  CommandTable commands_;
};

// Turns the outcome of an action that has no value into a command result: a failure is handed on
// as it is, and success becomes JSON null.
Result<Json> done(const Status& st) {
  if (!st) return st.failure();
  return Json(nullptr);
}

// The counterpart of `done` for calls that yield a value. `to_json` runs only when there is a
// value, so converters such as size_json need no failure case of their own.
template <class T, class F>
Result<Json> answer(const Result<T>& r, F to_json) {
  if (!r) return r.failure();
  return Json(to_json(*r));
}

// An optional text argument; `fallback` when absent or null.
Result<std::string> text_or(const Args& args, std::string_view key, const std::string& fallback) {
  // A payload of raw bytes is not searched for named arguments; the fallback stands in at once.
  if (is_bytes(args.payload())) return fallback;
  // Reading into an optional keeps two cases apart: a missing value leads to the fallback, while a
  // value that cannot be read as text is reported as a failure and not quietly replaced.
  auto v = args.get<std::optional<std::string>>(key);
  if (!v) return v.failure();
  // An empty string that was given is kept, because value_or steps in only when there is no value
  // at all.
  return v->value_or(fallback);
}

Json size_json(const PhysicalSize& s) { return Json{{"width", s.width}, {"height", s.height}}; }
Json position_json(const PhysicalPosition& p) { return Json{{"x", p.x}, {"y", p.y}}; }
// `workArea` repeats the position and size shape one level down, built by the same two helpers, so
// a reader of the JSON can treat both rectangles alike.
Json monitor_json(const Monitor& m) {
  return Json{{"name", m.name},
              {"position", position_json(m.position)},
              {"size", size_json(m.size)},
              {"workArea", {{"position", position_json(m.work_position)}, {"size", size_json(m.work_size)}}},
              {"scaleFactor", m.scale_factor}};
}
// No monitor is a normal answer, sent as null; it is separate from a failed query, which `answer`
// has already turned into a failure before this runs.
Json optional_monitor_json(const std::optional<Monitor>& m) { return m ? monitor_json(*m) : Json(nullptr); }

// PNG bytes to RGBA (8 bits a channel, not premultiplied).
Result<std::vector<std::uint8_t>> decode_png(const std::vector<std::uint8_t>& bytes, std::uint32_t& w,
                                             std::uint32_t& h) {
  png_image image;
  // libpng's simplified API requires a zeroed structure with the version set before the first
  // call; it refuses to start otherwise.
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()))
    return make_error(std::string("the image is not a PNG: ") + image.message);
  // Set between the two read calls: the first filled in the file's own format, and this asks the
  // second to convert palette, grey or 16-bit pixels to RGBA. PNG_IMAGE_SIZE below is computed
  // from this field too, so the order matters.
  image.format = PNG_FORMAT_RGBA;
  // The size is known from the header alone, so it is checked before the pixel buffer is
  // allocated. The largest accepted image, 4096 by 4096, needs 4096 * 4096 * 4 = 67,108,864 bytes.
  if (image.width == 0 || image.height == 0 || image.width > 4096 || image.height > 4096) {
    // A successful begin leaves libpng holding memory for this image. Leaving before the finishing
    // read must give it back here.
    png_image_free(&image);
    return make_error("the image size is not supported");
  }
  // Four bytes a pixel with no padding between rows: an image 2 wide and 3 high takes 2 * 3 * 4 =
  // 24 bytes.
  std::vector<std::uint8_t> rgba(PNG_IMAGE_SIZE(image));
  // The row stride of 0 means tightly packed rows, top row first, which matches the buffer size
  // above. No background colour is needed because the alpha channel is kept.
  if (!png_image_finish_read(&image, nullptr, rgba.data(), 0, nullptr)) {
    png_image_free(&image);
    return make_error(std::string("the PNG could not be decoded: ") + image.message);
  }
  // The caller's width and height are written only once the pixels have been decoded, so a failure
  // leaves them as they were.
  w = image.width;
  h = image.height;
  return rgba;
}

// Accepts bytes in two forms: the whole payload as raw bytes, in which case `key` is not looked
// at, or a JSON list of numbers under `key`. Both give the caller a vector of its own.
Result<std::vector<std::uint8_t>> bytes_arg(const CommandCall& call, const char* key) {
  if (is_bytes(call.payload)) return std::get<std::vector<std::uint8_t>>(call.payload);
  const Json* v = call.arg(key);
  if (!v || !v->is_array()) return make_error(std::string("missing bytes in `") + key + "`");
  std::vector<std::uint8_t> out;
  out.reserve(v->size());
  for (const auto& b : *v) {
    // The value is compared as a 64-bit number before the cast, since the cast alone would turn
    // 256 into 0. Negative numbers and fractions fail the first test. One bad element refuses the
    // whole list.
    if (!b.is_number_unsigned() || b.get<std::uint64_t>() > 255) return make_error("bytes must be numbers from 0 to 255");
    out.push_back(static_cast<std::uint8_t>(b.get<std::uint64_t>()));
  }
  return out;
}

// An image held for the page by resource id.
struct ImageResource : Resource {
  // Holds exactly width * height * 4 bytes. The decoding paths get this from decode_png and the
  // `new` command checks it before filling the fields; any further way of making an image has to
  // keep it, since set_icon passes the three on together.
  std::vector<std::uint8_t> rgba;
  std::uint32_t width = 0, height = 0;
  std::string kind() const override { return "image"; }
};

// Yields either the image already held under an id, shared and not copied, or a fresh one decoded
// from PNG bytes. A fresh one is not registered here: from_bytes adds it to the resources, while
// set_icon uses it once and lets it go.
Result<std::shared_ptr<ImageResource>> image_from(const CommandCall& call, const Json* v) {
  // An image argument is a resource id of an image, or PNG bytes.
  if (v && v->is_number_unsigned()) {
    auto img = call.app->resources().get_as<ImageResource>(static_cast<ResourceId>(v->get<std::uint64_t>()));
    if (!img) return make_error("no image with that resource id");
    return img;
  }
  // A list in `v` is read again through its argument name, `value`, which is the argument set_icon
  // passes in. In other cases, including the null that from_bytes passes, the bytes are sought
  // under `bytes`. A raw payload wins over both names.
  auto bytes = v && v->is_array() ? bytes_arg(call, "value") : bytes_arg(call, "bytes");
  if (!bytes) return make_error(bytes.error());
  auto img = std::make_shared<ImageResource>();
  auto rgba = decode_png(*bytes, img->width, img->height);
  if (!rgba) return make_error(rgba.error());
  img->rgba = std::move(*rgba);
  return img;
}

// Builds the window commands from a few shared helpers. The stored handlers outlive this function,
// so they capture `target` and the method pointers by value; `status_cmd` and `query` capture by
// reference, which is fine because they are used only while the table is being filled.
std::unique_ptr<Plugin> window_module() {
  constexpr RunOn main = RunOn::EventThread;
  // Finds the window a command acts on: the one named by `label`, or the calling window when no
  // label is given. A page can therefore address another window by its label.
  auto target = [](CommandCall& call, const Args& args) -> Result<std::shared_ptr<Window>> {
    auto label = text_or(args, "label", call.window);
    if (!label) return label.failure();
    auto w = call.app->get_window(*label);
    if (!w) return make_error("window not found");
    return w;
  };
  CommandTable c;
  // Registers a command for a window method that takes no arguments and returns a Status. The
  // method is passed as a member pointer, so one handler body serves the whole list below.
  auto status_cmd = [&](const char* name, Status (Window::*fn)()) {
    c.add(name, main, [target, fn](CommandCall& call, const Args& args) -> Result<Json> {
      auto w = target(call, args);
      if (!w) return w.failure();
      // `**w` goes through the Result and then the shared pointer to reach the window itself.
      return done(((**w).*fn)());
    });
  };
  status_cmd("minimize", &Window::minimize);
  status_cmd("toggle_maximize", &Window::toggle_maximize);
  // A second command name for the same method as the line above; a change to toggle_maximize
  // affects both.
  status_cmd("internal_toggle_maximize", &Window::toggle_maximize);
  status_cmd("close", &Window::close);
  status_cmd("destroy", &Window::destroy);
  status_cmd("start_dragging", &Window::start_dragging);
  c.add("set_icon", main, [target](CommandCall& call, const Args& args) -> Result<Json> {
    auto w = target(call, args);
    if (!w) return w.failure();
    // An unsigned number in `value` selects a held image, and a list is taken as PNG bytes.
    auto img = image_from(call, call.arg("value"));
    if (!img) return img.failure();
    return done((*w)->set_icon_rgba((*img)->rgba, (*img)->width, (*img)->height));
  });
  // The page's background: painted at once and kept, so the next start's first frame has it.
  c.add("set_background_color", RunOn::Blocking, [target](CommandCall& call, const Args& args) -> Result<Json> {
    auto w = target(call, args);
    if (!w) return w.failure();
    const Json* given = call.arg("color");
    // A missing colour and one that does not parse both end as nullopt, so they share the error
    // below.
    auto color = given ? parse_background_color(*given) : std::nullopt;
    if (!color) return args.invalid("color", "expected \"#rrggbb\", \"#rgb\" or [red, green, blue(, alpha)] of 0 to 255");
    // Painting comes first, so a colour the window refused is not remembered. If remembering fails
    // afterwards, the call reports that failure although the new colour has already been set.
    Status painted = (*w)->set_background(*color);
    if (!painted) return painted.failure();
    return done(remember_window_background(call.app->context().identifier, (*w)->label(), *color));
  });
  c.add("get_all_windows", main, [](CommandCall& call, const Args&) -> Result<Json> {
    Json labels = Json::array();
    for (const auto& w : call.app->windows()) labels.push_back(w->label());
    return labels;
  });
  // A query of the target window, answered through `to_json`.
  auto query = [&](const char* name, auto fn, auto to_json) {
    // `fn` points to a window method returning a Result, and `to_json` shapes its value; `answer`
    // joins the two. `target` is copied into the handler because the handler lives on in the
    // table.
    c.add(name, main, [target, fn, to_json](CommandCall& call, const Args& args) -> Result<Json> {
      auto w = target(call, args);
      if (!w) return w.failure();
      return answer(((**w).*fn)(), to_json);
    });
  };
  // For values that Json can be built from directly, such as the title.
  auto same = [](const auto& v) { return Json(v); };
  query("scale_factor", &Window::scale_factor, same);
  query("inner_size", &Window::inner_size, size_json);
  query("outer_size", &Window::outer_size, size_json);
  query("inner_position", &Window::inner_position, position_json);
  query("outer_position", &Window::outer_position, position_json);
  query("cursor_position", &Window::cursor_position, position_json);
  // Pairs each command name with the flag it reports. A call fetches the whole Flags value and
  // picks one member from it, so `is_minimized` answers with `f.minimized`. The explicit `member =
  // member` capture copies the structured binding into the lambda.
  for (auto [name, member] : std::initializer_list<std::pair<const char*, bool Window::Flags::*>>{
           {"is_fullscreen", &Window::Flags::fullscreen},     {"is_minimized", &Window::Flags::minimized},
           {"is_maximized", &Window::Flags::maximized},       {"is_focused", &Window::Flags::focused},
           {"is_decorated", &Window::Flags::decorated},       {"is_resizable", &Window::Flags::resizable},
           {"is_maximizable", &Window::Flags::maximizable},   {"is_minimizable", &Window::Flags::minimizable},
           {"is_closable", &Window::Flags::closable},         {"is_visible", &Window::Flags::visible},
           {"is_enabled", &Window::Flags::enabled},           {"is_always_on_top", &Window::Flags::always_on_top}})
    query(name, &Window::flags, [member = member](const Window::Flags& f) { return Json(f.*member); });
  query("title", &Window::title, same);
  query("theme", &Window::theme, same);
  query("current_monitor", &Window::current_monitor, optional_monitor_json);
  query("primary_monitor", &Window::primary_monitor, optional_monitor_json);
  query("available_monitors", &Window::available_monitors, [](const std::vector<Monitor>& ms) {
    Json a = Json::array();
    for (const auto& m : ms) a.push_back(monitor_json(m));
    return a;
  });
  c.add("monitor_from_point", main, [target](CommandCall& call, const Args& args) -> Result<Json> {
    auto w = target(call, args);
    if (!w) return w.failure();
    auto x = args.get<double>("x");
    if (!x) return x.failure();
    auto y = args.get<double>("y");
    if (!y) return y.failure();
    // The target window serves only to obtain the monitor list; the point need not lie on or near
    // that window.
    auto ms = (*w)->available_monitors();
    if (!ms) return ms.failure();
    // The left and top edges belong to a monitor, the right and bottom edges do not. With monitors
    // at x 0 and x 1920, both 1920 wide, x = 1920 falls on the second alone. The sums are made in
    // double, so a monitor at x -1920 ends at 0 without integer wraparound. Where monitors
    // overlap, the first in the list wins.
    for (const auto& m : *ms)
      if (*x >= m.position.x && *y >= m.position.y && *x < m.position.x + double(m.size.width) &&
          *y < m.position.y + double(m.size.height))
        return monitor_json(m);
    // A point outside every monitor is answered with null, not with an error.
    return Json(nullptr);
  });
  // These names are registered so that a call gets this specific message from a handler of its
  // own.
  for (const char* mobile_only : {"activity_name", "scene_identifier"})
    c.add(mobile_only, main, [](CommandCall&, const Args&) -> Result<Json> {
      return make_error("not available on this platform");
    });
  return std::make_unique<CoreModule>("window", std::move(c));
}

std::unique_ptr<Plugin> event_module() {
  constexpr RunOn main = RunOn::EventThread;
  // Reads the event name and refuses an empty one. If the argument itself could not be read, the
  // condition is false and that first failure is returned unchanged.
  auto event_name = [](const Args& args) -> Result<std::string> {
    auto event = args.get<std::string>("event");
    if (event && event->empty()) return args.invalid("event", "expected a non-empty string");
    return event;
  };
  CommandTable c;
  c.add("listen", main, [event_name](CommandCall& call, const Args& args) -> Result<Json> {
    auto event = event_name(args);
    if (!event) return event.failure();
    auto handler = args.get<std::uint64_t>("handler");
    if (!handler) return handler.failure();
    // The listener is tied to the calling web view and to the handler number the page supplied.
    // What add_listener returns goes back to the page.
    return Json(call.app->add_listener(*event, call.webview, *handler));
  });
  c.add("unlisten", main, [](CommandCall& call, const Args& args) -> Result<Json> {
    auto event = args.get<std::string>("event");
    if (!event) return event.failure();
    auto id = args.get<std::uint64_t>("eventId");
    if (!id) return id.failure();
    // The answer is null whatever was removed: the page learns of unreadable arguments, but not
    // whether a listener existed.
    call.app->remove_listener(*event, *id);
    return Json(nullptr);
  });
  c.add("emit", main, [](CommandCall& call, const Args& args) -> Result<Json> {
    auto event = args.get<std::string>("event");
    if (!event) return event.failure();
    // The payload may be left out; listeners then receive null in its place.
    auto payload = args.get<std::optional<Json>>("payload");
    if (!payload) return payload.failure();
    call.app->emit(*event, payload->value_or(Json(nullptr)));
    return Json(nullptr);
  });
  c.add("emit_to", main, [](CommandCall& call, const Args& args) -> Result<Json> {
    auto event = args.get<std::string>("event");
    if (!event) return event.failure();
    auto payload = args.get<std::optional<Json>>("payload");
    if (!payload) return payload.failure();
    // The target is a label or {kind, label}; none (or no label) sends to every window.
    std::string label;
    // `t` stays in scope for the `else if` as well. Only `label` is read from an object, so
    // {"kind": "Window", "label": "main"} and plain "main" reach the same target. An object whose
    // label is not text leaves `label` empty.
    if (const Json* t = call.arg("target"); t && t->is_object() && t->contains("label") && (*t)["label"].is_string())
      label = (*t)["label"].get<std::string>();
    else if (t && t->is_string())
      label = t->get<std::string>();
    // An empty label is the sign for everyone, so a target given as "" is sent to all windows too.
    if (label.empty()) call.app->emit(*event, payload->value_or(Json(nullptr)));
    else call.app->emit_to(label, *event, payload->value_or(Json(nullptr)));
    return Json(nullptr);
  });
  return std::make_unique<CoreModule>("event", std::move(c));
}

// Reported by `host_version`. The `version` command gives the application's own version from its
// context instead.
constexpr const char* kFrameworkVersion = "1.0.0";

std::unique_ptr<Plugin> app_module() {
  constexpr RunOn main = RunOn::EventThread;
  CommandTable c;
  // Registers a command that takes no arguments and cannot fail. Despite the name, the value is
  // computed from the App at each call and not stored at registration.
  auto constant = [&](const char* name, std::function<Json(const App&)> value) {
    c.add(name, main, [value](CommandCall& call, const Args&) -> Result<Json> { return value(*call.app); });
  };
  constant("version", [](const App& app) { return Json(app.context().version); });
  constant("name", [](const App& app) { return Json(app.context().product_name); });
  constant("identifier", [](const App& app) { return Json(app.context().identifier); });
  constant("host_version", [](const App&) { return Json(kFrameworkVersion); });
  constant("bundle_type", [](const App&) { return Json(nullptr); });  // not an installed package
  constant("supports_multiple_windows", [](const App&) { return Json(true); });
  // Application-level listeners exist for platforms with app lifecycle events; there are none here.
  constant("register_listener", [](const App&) { return Json(nullptr); });
  // Answers null like its partner above, so a page that registers and removes such a listener sees
  // both calls succeed.
  constant("remove_listener", [](const App&) { return Json(nullptr); });
  return std::make_unique<CoreModule>("app", std::move(c));
}

// The commands other than resolve_directory work on path text: they do not check that a path
// exists and do not follow symbolic links. Of these, only `resolve` asks the system for anything,
// namely the current directory.
std::unique_ptr<Plugin> path_module() {
  constexpr RunOn main = RunOn::EventThread;
  CommandTable c;
  c.add("resolve_directory", main, [](CommandCall& call, const Args& args) -> Result<Json> {
    // Taken as raw JSON because parse_base_directory decides which forms are valid and supplies
    // the error.
    auto d = args.get<Json>("directory");
    if (!d) return d.failure();
    auto sub = args.get<std::optional<std::string>>("path");
    if (!sub) return sub.failure();
    // The same folders as the file system's base directories, so the two always agree.
    auto dir = parse_base_directory(*d);
    if (!dir) return dir.failure();
    auto base = base_directory_path(*dir, call.app->context().identifier);
    if (!base) return base.failure();
    // An empty `path` counts as none. Appending an empty path would add a trailing separator,
    // turning "/data" into "/data/".
    if (*sub && !(*sub)->empty()) return Json((*base / **sub).string());
    return Json(base->string());
  });
  // Reads the list shared by `join` and `resolve`. One element that is not text refuses the whole
  // call, so neither command works on a partly read list.
  auto paths_arg = [](const Args& args) -> Result<std::vector<std::string>> {
    auto p = args.get<Json>("paths");
    if (!p) return p.failure();
    std::vector<std::string> out;
    if (!p->is_array()) return args.invalid("paths", "expected a list of strings");
    for (const auto& e : *p) {
      if (!e.is_string()) return args.invalid("paths", "expected a list of strings");
      out.push_back(e.get<std::string>());
    }
    return out;
  };
  c.add("join", main, [paths_arg](CommandCall&, const Args& args) -> Result<Json> {
    auto parts = paths_arg(args);
    if (!parts) return parts.failure();
    fs::path p;
    for (const auto& s : *parts) p /= s;
    // Normalising is done on the text: "a", "..", "b" gives "b". An empty list gives an empty
    // string.
    return Json(p.lexically_normal().string());
  });
  c.add("resolve", main, [paths_arg](CommandCall&, const Args& args) -> Result<Json> {
    auto parts = paths_arg(args);
    if (!parts) return parts.failure();
    std::error_code ec;
    // The overload with an error code does not throw; on failure it returns an empty path, and the
    // parts are then joined to that.
    fs::path p = fs::current_path(ec);
    // An absolute part replaces what came before it. From "/home/u", the parts "a", "/b", "c"
    // resolve to "/b/c".
    for (const auto& s : *parts) p /= s;
    return Json(p.lexically_normal().string());
  });
  // Reads the required `path` for the single-path commands. The remaining arguments are passed
  // along because `basename` takes a second one.
  auto path_cmd = [&](const char* name, std::function<Result<Json>(const fs::path&, const Args&)> fn) {
    c.add(name, main, [fn](CommandCall&, const Args& args) -> Result<Json> {
      auto p = args.get<std::string>("path");
      if (!p) return p.failure();
      return fn(fs::path(*p), args);
    });
  };
  path_cmd("normalize", [](const fs::path& p, const Args&) -> Result<Json> {
    // lexically_normal leaves an empty path empty, so "." is supplied here. Otherwise "a/./b/../c"
    // becomes "a/c", and a trailing separator is kept.
    return Json(p.empty() ? std::string(".") : p.lexically_normal().string());
  });
  path_cmd("dirname", [](const fs::path& p, const Args&) -> Result<Json> {
    // A bare name such as "a.txt" has no parent and is an error, while the root "/" counts as its
    // own parent and is returned.
    if (!p.has_parent_path()) return make_error("the path has no parent");
    return Json(p.parent_path().string());
  });
  path_cmd("extname", [](const fs::path& p, const Args&) -> Result<Json> {
    // The extension comes with its dot, so "a.tar.gz" yields ".gz" and the answer is "gz". A name
    // such as ".profile" has no extension. The empty check must come before substr(1), which would
    // throw on an empty string.
    std::string e = p.extension().string();
    if (e.empty()) return make_error("the path has no extension");
    return Json(e.substr(1));
  });
  path_cmd("basename", [](const fs::path& p, const Args& args) -> Result<Json> {
    std::string name = p.filename().string();
    // A path that ends in a separator, such as "a/b/", has an empty file name and is refused here.
    if (name.empty()) return make_error("the path has no file name");
    auto ext = text_or(args, "ext", "");
    if (!ext) return ext.failure();
    // `ext` is matched as plain text, dot included: "notes.txt" with ".txt" gives "notes", with
    // "txt" it gives "notes.". The name must be longer than the suffix, which keeps the
    // subtraction from wrapping and leaves a file called ".txt" whole instead of empty.
    if (!ext->empty() && name.size() > ext->size() && name.compare(name.size() - ext->size(), ext->size(), *ext) == 0)
      name.resize(name.size() - ext->size());
    return Json(name);
  });
  path_cmd("is_absolute", [](const fs::path& p, const Args&) -> Result<Json> { return Json(p.is_absolute()); });
  return std::make_unique<CoreModule>("path", std::move(c));
}

std::unique_ptr<Plugin> webview_module() {
  constexpr RunOn main = RunOn::EventThread;
  CommandTable c;
  c.add("get_all_webviews", main, [](CommandCall& call, const Args&) -> Result<Json> {
    Json a = Json::array();
    // The window's label serves as the web view's label too. webview_size relies on this when it
    // looks up a window by a web view label.
    for (const auto& w : call.app->windows()) a.push_back({{"windowLabel", w->label()}, {"label", w->label()}});
    return a;
  });
  // One web view fills each window: its geometry is the window's inner area.
  c.add("webview_position", main, [](CommandCall&, const Args&) -> Result<Json> { return Json{{"x", 0}, {"y", 0}}; });
  c.add("webview_size", main, [](CommandCall& call, const Args& args) -> Result<Json> {
    auto label = text_or(args, "label", call.webview);
    if (!label) return label.failure();
    auto w = call.app->get_window(*label);
    if (!w) return make_error("web view not found");
    return answer(w->inner_size(), size_json);
  });
  c.add("internal_toggle_devtools", main, [](CommandCall& call, const Args&) -> Result<Json> {
    // Acts on the calling window; unlike webview_size, it reads no label argument.
    auto w = call.app->get_window(call.window);
    if (!w) return make_error("window not found");
    return done(w->toggle_devtools());
  });
  return std::make_unique<CoreModule>("webview", std::move(c));
}

std::unique_ptr<Plugin> resources_module() {
  CommandTable c;
  c.add("close", RunOn::EventThread, [](CommandCall& call, const Args& args) -> Result<Json> {
    auto rid = args.get<std::uint64_t>("rid");
    if (!rid) return rid.failure();
    // Works on an id of whatever kind of resource. The outcome of closing is passed on, so a
    // failure there reaches the page.
    return done(call.app->resources().close(static_cast<ResourceId>(*rid)));
  });
  return std::make_unique<CoreModule>("resources", std::move(c));
}

std::unique_ptr<Plugin> image_module() {
  constexpr RunOn main = RunOn::EventThread;
  // Finds the held image named by `rid` for the commands that read one. The shared pointer keeps
  // the image alive while the command uses it.
  auto held = [](const CommandCall& call, const Args& args) -> Result<std::shared_ptr<ImageResource>> {
    auto rid = args.get<std::uint64_t>("rid");
    if (!rid) return rid.failure();
    auto img = call.app->resources().get_as<ImageResource>(static_cast<ResourceId>(*rid));
    if (!img) return make_error("no image with that resource id");
    return img;
  };
  CommandTable c;
  c.add("new", main, [](CommandCall& call, const Args& args) -> Result<Json> {
    auto rgba = bytes_arg(call, "rgba");
    if (!rgba) return rgba.failure();
    auto w = args.get<std::uint64_t>("width");
    if (!w) return w.failure();
    auto h = args.get<std::uint64_t>("height");
    if (!h) return h.failure();
    // The order of these tests matters. The zero tests come before the division, and the division
    // bounds the size before w * h * 4 is computed, so that product cannot overflow. The final
    // comparison catches leftovers: 17 bytes for 2 by 2 pass the division, since 17 / 4 / 2 = 2,
    // but 17 is not 16. The UINT32_MAX tests keep the casts below from losing digits.
    if (*w == 0 || *h == 0 || *w > UINT32_MAX || *h > UINT32_MAX || rgba->size() / 4 / *w != *h ||
        rgba->size() != *w * *h * 4)
      return make_error("the pixel data does not match the size");
    auto img = std::make_shared<ImageResource>();
    img->width = static_cast<std::uint32_t>(*w);
    img->height = static_cast<std::uint32_t>(*h);
    img->rgba = std::move(*rgba);
    // The image is added together with the calling web view, and the page receives the id that
    // `rgba`, `size` and set_icon accept.
    return Json(call.app->resources().add(std::move(img), call.webview));
  });
  c.add("from_bytes", main, [](CommandCall& call, const Args&) -> Result<Json> {
    // Passing no value rules out the id form, so the PNG comes from the raw payload or from the
    // `bytes` list.
    auto img = image_from(call, nullptr);
    if (!img) return img.failure();
    return Json(call.app->resources().add(std::move(*img), call.webview));
  });
  // Reading the file and decoding it are registered as Blocking, so this work does not run on the
  // event thread like the other image commands.
  c.add("from_path", RunOn::Blocking, [](CommandCall& call, const Args& args) -> Result<Json> {
    auto path = args.get<std::string>("path");
    if (!path) return path.failure();
    gchar* data = nullptr;
    gsize len = 0;
    // GLib allocates the buffer and leaves it to the caller. No error object is asked for, so the
    // message can name the path but not the cause.
    if (!g_file_get_contents(path->c_str(), &data, &len, nullptr)) return make_error("cannot read " + *path);
    // Copied into a vector so that the GLib buffer can be freed at once, before decoding, whose
    // early return then has nothing to release.
    std::vector<std::uint8_t> bytes(data, data + len);
    g_free(data);
    auto img = std::make_shared<ImageResource>();
    auto rgba = decode_png(bytes, img->width, img->height);
    if (!rgba) return rgba.failure();
    img->rgba = std::move(*rgba);
    return Json(call.app->resources().add(std::move(img), call.webview));
  });
  c.add("rgba", main, [held](CommandCall& call, const Args& args) -> Result<Json> {
    auto img = held(call, args);
    if (!img) return img.failure();
    // Sent as a JSON list with one number per byte, the same form `new` accepts for `rgba`. A
    // large image makes a very long list: 1000 by 1000 pixels is 4,000,000 numbers.
    return Json((*img)->rgba);
  });
  c.add("size", main, [held](CommandCall& call, const Args& args) -> Result<Json> {
    auto img = held(call, args);
    if (!img) return img.failure();
    return Json{{"width", (*img)->width}, {"height", (*img)->height}};
  });
  return std::make_unique<CoreModule>("image", std::move(c));
}

// Menus and tray icons do not exist in this window host: every call says so.
std::unique_ptr<Plugin> unavailable_module(const char* name, std::vector<const char*> commands, const char* message) {
  // The handlers keep the `message` pointer and not a copy of the text, so it must outlive the
  // module. The string literals passed below do.
  CommandTable c;
  for (const char* cmd : commands)
    c.add(cmd, RunOn::EventThread, [message](CommandCall&, const Args&) -> Result<Json> { return make_error(message); });
  return std::make_unique<CoreModule>(name, std::move(c));
}

}  // namespace

// Creates a new set of modules at each call and hands ownership to the caller. A module built
// above becomes available only by being pushed here.
std::vector<std::unique_ptr<Plugin>> make_core_plugins() {
  std::vector<std::unique_ptr<Plugin>> out;
  out.push_back(window_module());
  out.push_back(event_module());
  out.push_back(app_module());
  out.push_back(path_module());
  out.push_back(webview_module());
  out.push_back(resources_module());
  out.push_back(image_module());
  // Only the names in this list get the message, so a further menu command has to be added here to
  // be answered the same way.
  out.push_back(unavailable_module(
      "menu",
      {"new", "append", "prepend", "insert", "remove", "remove_at", "items", "get", "popup", "create_default",
       "set_as_app_menu", "set_as_window_menu", "text", "set_text", "is_enabled", "set_enabled", "set_accelerator",
       "set_as_windows_menu_for_nsapp", "set_as_help_menu_for_nsapp", "is_checked", "set_checked", "set_icon"},
      "menus are not available in this window host"));
  // `new` and `set_icon` also appear in the menu list; the two do not clash because each module
  // has a table of its own.
  out.push_back(unavailable_module("tray",
                                   {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip",
                                    "set_title", "set_visible", "set_temp_dir_path", "set_icon_as_template",
                                    "set_icon_with_as_template", "set_show_menu_on_left_click"},
                                   "tray icons are not available in this window host"));
  return out;
}

}  // namespace host
