// The application: states, plugins, events, channels, and the builder that starts the window host.
#include "host/app.hpp"

#include <cxxabi.h>
#include <openssl/rand.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "backend/backend.hpp"
#include "bridge.hpp"
#include "host/asset_scheme.hpp"
#include "host/command.hpp"
#include "host/locale.hpp"
#include "host/log.hpp"
#include "host/loopback_server.hpp"
#include "host/paths.hpp"
#include "host/text.hpp"
#include "host/window_background.hpp"
#include "plugins/opener.hpp"

namespace host {

std::vector<std::unique_ptr<Plugin>> make_core_plugins();                       // plugins/core.cpp
SchemeHandler make_app_scheme_handler(App& app);                               // src/app_scheme.cpp
Result<std::shared_ptr<LoopbackServer>> start_file_endpoint(std::map<std::string, SchemeHandler> schemes);  // src/file_endpoint.cpp
SchemeHandler make_asset_scheme_for(const Context& context, Runtime& runtime);  // src/file_endpoint.cpp

// ---------------------------------------------------------------------------------------------------
// Events

struct App::Events {
  mutable std::mutex mu;
  std::vector<Listener> listeners;
  std::uint64_t next_id = 1;
  std::map<std::string, std::uint64_t> page_loads;  // how many pages each web view has loaded
};

std::uint64_t App::page_load(const std::string& webview) const {
  std::lock_guard lock(events_->mu);
  auto it = events_->page_loads.find(webview);
  return it == events_->page_loads.end() ? 0 : it->second;
}

void App::eval_for_page(const std::string& webview, std::uint64_t load, std::string script) {
  // The page that asked is gone: its callback ids mean something else in the page now shown.
  if (page_load(webview) != load) return;
  eval(webview, std::move(script));
}

struct App::Link {
  std::shared_mutex mu;  // held shared while a channel evaluates, exclusively while the app goes
  App* app = nullptr;
};

struct App::ByteAnswers {
  struct Entry {
    std::string webview;
    std::vector<std::uint8_t> bytes;
  };
  std::mutex mu;
  std::map<std::string, Entry> waiting;  // by token

  // Answers GET <origin>/answer/<token> once with the bytes; 404 for any other path.
  static SchemeHandler scheme(std::shared_ptr<ByteAnswers> self) {
    return [self](SchemeRequest req, SchemeResponder respond) {
      std::string token = req.path();
      if (!token.empty() && token.front() == '/') token.erase(0, 1);
      SchemeResponse r;
      r.headers.emplace_back("Access-Control-Allow-Origin", "*");
      r.headers.emplace_back("Cache-Control", "no-store");
      {
        std::lock_guard lock(self->mu);
        auto it = self->waiting.find(token);
        if (it == self->waiting.end()) {
          r.status = 404;
          return respond(std::move(r));
        }
        r.body = std::move(it->second.bytes);
        self->waiting.erase(it);
      }
      r.headers.emplace_back("Content-Type", "application/octet-stream");
      respond(std::move(r));
    };
  }

  void drop_of(const std::string& webview) {
    std::lock_guard lock(mu);
    std::erase_if(waiting, [&](const auto& e) { return e.second.webview == webview; });
  }
};

App::App()
    : runtime_(std::make_unique<Runtime>()),
      resources_(std::make_shared<ResourceTable>()),
      events_(std::make_shared<Events>()),
      byte_answers_(std::make_shared<ByteAnswers>()),
      link_(std::make_shared<Link>()) {
  link_->app = this;
}

void App::missing_state(const std::type_info& type) {
  int status = 0;
  char* readable = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::fprintf(stderr, "App::state: no application state of type %s was registered (Builder::manage)\n",
               status == 0 && readable ? readable : type.name());
  std::free(readable);
  std::abort();
}

App::~App() {
  {
    // Waits for a channel or an answer that is evaluating right now; later ones find no app.
    std::unique_lock lock(link_->mu);
    link_->app = nullptr;
  }
  // Then nothing new reaches the pools (the endpoint's requests are answered there), and the pools
  // finish what they hold while the states, plugins and resources their tasks use still exist.
  if (file_endpoint_) file_endpoint_->stop();
  runtime_->shutdown();
}

void App::with_app(const std::shared_ptr<Link>& link, const std::function<void(App&)>& fn) {
  std::shared_lock alive(link->mu);
  if (link->app) fn(*link->app);
}

std::uint64_t App::add_listener(std::string event, std::string webview, std::uint64_t handler) {
  std::lock_guard lock(events_->mu);
  std::uint64_t id = events_->next_id++;
  events_->listeners.push_back(Listener{std::move(event), std::move(webview), id, handler});
  return id;
}

void App::remove_listener(const std::string& event, std::uint64_t id) {
  std::lock_guard lock(events_->mu);
  std::erase_if(events_->listeners, [&](const Listener& l) { return l.id == id && l.event == event; });
}

void App::remove_listeners_of(const std::string& webview) {
  std::lock_guard lock(events_->mu);
  std::erase_if(events_->listeners, [&](const Listener& l) { return l.webview == webview; });
}

bool App::has_listeners(const std::string& event) const {
  std::lock_guard lock(events_->mu);
  for (const auto& l : events_->listeners)
    if (l.event == event) return true;
  return false;
}

std::string callback_script(std::uint64_t id, const Json& value) {
  std::string s = "window.__VORN_INTERNALS__.runCallback(";
  s += std::to_string(id);
  s += ',';
  s += value.dump(-1, ' ', false, Json::error_handler_t::replace);
  s += ')';
  return s;
}

static std::string random_hex(std::size_t bytes);

std::string App::bytes_answer_script(const std::string& webview, std::uint64_t ok_id, std::uint64_t err_id,
                                     std::vector<std::uint8_t> bytes) {
  // Up to this size the bytes ride in the script itself (Base64); larger ones would cost the page a
  // script several times their size, so they travel as a binary body.
  const std::string ok = std::to_string(ok_id), err = std::to_string(err_id);
  if (bytes.size() <= kInlineByteAnswer || file_origin_.empty()) {
    return "(function(){const s=atob(\"" + base64_encode(bytes.data(), bytes.size()) +
           "\");const b=new Uint8Array(s.length);for(let i=0;i<s.length;i++)b[i]=s.charCodeAt(i);"
           "window.__VORN_INTERNALS__.runCallback(" + ok + ",b.buffer);})()";
  }
  const std::string token = random_hex(16);
  {
    std::lock_guard lock(byte_answers_->mu);
    byte_answers_->waiting[token] = ByteAnswers::Entry{webview, std::move(bytes)};
  }
  return "(function(){const I=window.__VORN_INTERNALS__;fetch(" + Json(file_origin_ + "/answer/" + token).dump() +
         ",{cache:'no-store'}).then(function(r){if(!r.ok)throw new Error('the answer could not be fetched (status '+"
         "r.status+')');return r.arrayBuffer();}).then(function(b){I.runCallback(" + ok +
         ",b);},function(e){I.runCallback(" + err + ",String(e&&e.message||e));});})()";
}

void App::send_file_answer(const std::string& webview, std::uint64_t load, std::uint64_t ok_id,
                           std::uint64_t err_id, std::shared_ptr<const FileAnswer> answer) {
  if (page_load(webview) != load || !backend_ || !answer || !answer->file) return;
  // Everything later reaches the app through its link: an app that has ended sends and reads nothing.
  auto fallback = [link = link_, webview, load, ok_id, err_id, answer](bool taken) {
    if (taken) return;
    // The page's process cannot take the file: its bytes are read here and go as any byte answer.
    with_app(link, [&](App& app) {
      app.runtime().spawn_blocking([link, webview, load, ok_id, err_id, answer] {
        std::vector<std::uint8_t> bytes;
        struct stat st {};
        int err = ::fstat(answer->file->get(), &st) != 0 ? errno : 0;
        if (err == 0) err = read_whole_file(answer->file->get(), static_cast<std::size_t>(st.st_size), bytes);
        with_app(link, [&](App& a) {
          if (err != 0)
            return a.eval_for_page(webview, load,
                                   callback_script(err_id, Json("failed to read file at path `" + answer->shown_path +
                                                                "`: " + std::strerror(err))));
          a.eval_for_page(webview, load, a.bytes_answer_script(webview, ok_id, err_id, std::move(bytes)));
        });
      });
    });
  };
  // Sent from the event thread, where page loads are counted: a page reloaded since never gets it.
  backend_->post([link = link_, webview, load, ok_id, err_id, answer, fallback = std::move(fallback)]() mutable {
    with_app(link, [&](App& app) {
      if (app.page_load(webview) != load || !app.backend_) return;
      app.backend_->send_file(webview, answer->file, ok_id, err_id, answer->shown_path, std::move(fallback));
    });
  });
}

void App::emit_to(const std::string& webview, const std::string& event, const Json& payload) {
  std::vector<Listener> targets;
  {
    std::lock_guard lock(events_->mu);
    for (const auto& l : events_->listeners)
      if (l.event == event && (webview.empty() || l.webview == webview)) targets.push_back(l);
  }
  for (const auto& l : targets)
    eval(l.webview, callback_script(l.handler, Json{{"event", event}, {"id", l.id}, {"payload", payload}}));
}

void App::emit(const std::string& event, const Json& payload) { emit_to("", event, payload); }

// ---------------------------------------------------------------------------------------------------
// Channels

struct Channel::State {
  std::shared_ptr<App::Link> link;
  std::string webview;
  std::uint64_t load = 0;  // the page load that made the channel; a later page never hears from it
  std::uint64_t id = 0;
  std::mutex mu;  // keeps index order equal to evaluation order
  std::uint64_t index = 0;
  bool closed = false;
};

void Channel::send(Json message) const {
  if (!state_) return;
  std::lock_guard lock(state_->mu);
  if (state_->closed) return;
  std::shared_lock alive(state_->link->mu);
  if (!state_->link->app) return;
  Json m{{"index", state_->index++}, {"message", std::move(message)}};
  state_->link->app->eval_for_page(state_->webview, state_->load, callback_script(state_->id, m));
}

void Channel::close() const {
  if (!state_) return;
  std::lock_guard lock(state_->mu);
  if (state_->closed) return;
  state_->closed = true;
  std::shared_lock alive(state_->link->mu);
  if (!state_->link->app) return;
  state_->link->app->eval_for_page(state_->webview, state_->load,
                                   callback_script(state_->id, Json{{"index", state_->index++}, {"end", true}}));
}

Channel App::channel_from_arg(const Json& arg, const std::string& webview) {
  Channel ch;
  static constexpr std::string_view kPrefix = "__CHANNEL__:";
  if (!arg.is_string()) return ch;
  const std::string& s = arg.get_ref<const std::string&>();
  if (s.size() <= kPrefix.size() || s.compare(0, kPrefix.size(), kPrefix) != 0) return ch;
  std::uint64_t id = 0;
  for (std::size_t i = kPrefix.size(); i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9' || id > (UINT64_MAX - 9) / 10) return ch;
    id = id * 10 + static_cast<std::uint64_t>(s[i] - '0');
  }
  ch.state_ = std::make_shared<Channel::State>();
  ch.state_->link = link_;
  ch.state_->webview = webview;
  ch.state_->load = page_load(webview);
  ch.state_->id = id;
  return ch;
}

// ---------------------------------------------------------------------------------------------------
// App

Dialogs* App::dialogs() const { return backend_.get(); }

std::shared_ptr<Window> App::get_window(const std::string& label) const {
  return backend_ ? backend_->window(label) : nullptr;
}

std::vector<std::shared_ptr<Window>> App::windows() const {
  return backend_ ? backend_->windows() : std::vector<std::shared_ptr<Window>>{};
}

void App::run_on_main(std::function<void()> fn) {
  if (backend_) backend_->post(std::move(fn));
}

void App::eval(const std::string& webview, std::string script) {
  if (backend_) backend_->eval(webview, std::move(script));
}

Status App::add_plugin(std::unique_ptr<Plugin> plugin) {
  Status st = plugin->setup(*this);
  if (!st) return make_error("failed to initialize plugin `" + plugin->name() + "`: " + st.error());
  plugins_.push_back(std::move(plugin));
  return {};
}

Plugin* App::plugin(const std::string& name) const {
  for (const auto& p : plugins_)
    if (p->name() == name) return p.get();
  return nullptr;
}

std::string App::file_origin() const { return file_origin_; }

// A page whose process ends again within this time of being loaded again is not loaded once more.
constexpr std::chrono::seconds kPageRestartWindow{10};

void App::page_process_gone(const std::string& webview, const std::string& reason) {
  // The page is gone with its listeners, files and processes, whatever comes next.
  remove_listeners_of(webview);
  for (auto& p : plugins_) p->on_page_load(*this, webview);
  const auto now = std::chrono::steady_clock::now();
  auto last = page_restarts_.find(webview);
  if (last == page_restarts_.end() || now - last->second >= kPageRestartWindow) {
    log::diagnostic(log::Level::Warn, "the page in web view " + webview + " stopped (" + reason + "); loading it again");
    page_restarts_[webview] = now;
    if (backend_) backend_->reload(webview);
    return;
  }
  log::diagnostic(log::Level::Warn, "the page in web view " + webview +
                                        " stopped again right after it was loaded again (" + reason +
                                        "); showing an error page");
  const std::string product = context_.product_name.empty() ? std::string("The app") : context_.product_name;
  ErrorPage page;
  page.title = product + " stopped unexpectedly";
  page.message = "This window stopped working twice in a row and cannot be shown. Close it and start " + product +
                 " again.";
  page.close_label = "Close Window";
  if (backend_) backend_->show_error_page(webview, page);
}

void App::exit(int code) {
  if (backend_) backend_->quit(code);
}

// ---------------------------------------------------------------------------------------------------
// Builder

Builder::Builder() : app_(new App()) {}
Builder::~Builder() = default;

Builder& Builder::register_asynchronous_uri_scheme_protocol(const std::string& name, SchemeHandler handler) {
  app_->schemes_[name] = std::move(handler);
  return *this;
}

Builder& Builder::plugin(std::unique_ptr<Plugin> plugin) {
  app_->plugins_.push_back(std::move(plugin));
  return *this;
}

Builder& Builder::invoke_handler(CommandHandler handler) {
  app_->command_handler_ = std::move(handler);
  return *this;
}

Builder& Builder::commands(CommandTable table) {
  auto shared = std::make_shared<const CommandTable>(std::move(table));
  app_->command_handler_ = [shared](CommandCall& call) { return shared->dispatch(call); };
  return *this;
}

Builder& Builder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}

Builder& Builder::backend(std::shared_ptr<Backend> backend) {
  backend_ = std::move(backend);
  return *this;
}

static std::string random_hex(std::size_t bytes) {
  std::vector<unsigned char> buf(bytes);
  if (RAND_bytes(buf.data(), static_cast<int>(buf.size())) != 1) {
    log::diagnostic(log::Level::Error, "system random generator unavailable");
    std::abort();
  }
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (unsigned char b : buf) {
    s += hex[b >> 4];
    s += hex[b & 15];
  }
  return s;
}

// The web view's data (local storage, caches) of this app: private to the user. Without a home folder
// it goes to the private runtime folder, never to a folder others can write.
static Result<std::string> profile_folder(const std::string& identifier) {
  auto base = paths::local_data_dir();
  if (!base) base = paths::runtime_dir();
  if (!base) return make_error(base.error());
  std::filesystem::path dir = *base / identifier;
  if (auto made = paths::make_private_dir(dir); !made) return make_error(made.error());
  return dir.string();
}

[[noreturn]] static void unrecoverable(const std::string& message) {
  log::diagnostic(log::Level::Error, "thread 'main' failed at the window host: " + message);
  std::_Exit(101);
}

Status prepare_app(App& app, Context context, std::shared_ptr<Backend> backend) {
  app.context_ = std::move(context);
  app.invoke_key_ = random_hex(16);
  // The page is served from the app's own scheme; the file schemes count as the app's own too.
  std::vector<std::string> file_schemes{kAssetScheme};
  for (const auto& [name, handler] : app.schemes_) file_schemes.push_back(name);
  app.local_origins_ = app_local_origins(app.context_, file_schemes);
  app.backend_ = std::move(backend);
  // The framework's own modules come first, then the app's plugins in the order they were added.
  auto core = make_core_plugins();
  std::vector<std::unique_ptr<Plugin>> all;
  for (auto& p : core) all.push_back(std::move(p));
  for (auto& p : app.plugins_) all.push_back(std::move(p));
  app.plugins_.clear();
  for (auto& p : all) {
    Status st = app.add_plugin(std::move(p));
    if (!st) return st;
  }
  return {};
}

Status Builder::start(Context context) {
  App& app = *app_;
  std::shared_ptr<Backend> backend = backend_ ? backend_ : make_gtk_backend();
  if (!backend) return make_error("no window back end is available");

  // The file schemes reach the page through a loopback origin of our own (media elements cannot
  // play from custom schemes); the same handlers also stay registered as custom schemes.
  std::map<std::string, SchemeHandler> file_schemes = app.schemes_;
  file_schemes[kAssetScheme] = make_asset_scheme_for(context, app.runtime());

  BackendHooks hooks;
  hooks.on_message = [&app](const std::string& webview, const std::string& message, const std::string& page_uri) {
    Bridge::on_message(app, webview, message, page_uri);
  };
  hooks.on_page_load = [&app](const std::string& webview) {
    {
      std::lock_guard lock(app.events_->mu);
      ++app.events_->page_loads[webview];
    }
    app.remove_listeners_of(webview);
    app.byte_answers_->drop_of(webview);
    for (auto& p : app.plugins_) p->on_page_load(app, webview);
  };
  hooks.on_close_requested = [&app](const std::string& window) {
    static const std::string kCloseRequested = "vorn://close-requested";
    if (!app.has_listeners(kCloseRequested)) return false;
    app.emit(kCloseRequested, Json{{"label", window}});
    return true;
  };
  hooks.on_drag_drop = [&app](const std::string&, const std::string& kind, const std::vector<std::string>& paths,
                              double x, double y) {
    // A name that is not UTF-8 goes to the page as its token, which the engines and the file commands take.
    Json dropped = Json::array();
    for (const auto& p : paths) dropped.push_back(path_token(p));
    Json payload{{"paths", dropped}, {"position", {{"x", x}, {"y", y}}}};
    app.emit("vorn://drag-" + kind, payload);
  };
  hooks.on_external_navigation = [&app](const std::string& uri) {
    // Web links leave the app for the system's browser, through the opener when it is there; the
    // file origin's addresses never do (they carry its secret), and are not written to the log either.
    if (plugins::is_file_origin_address(uri, app.file_origin())) {
      log::diagnostic(log::Level::Warn, "blocked navigation to the file origin");
      return;
    }
    if (Plugin* opener = app.plugin("opener")) {
      CommandCall call;
      call.name = "open_url";
      call.app = &app;
      call.window = call.webview = "main";
      call.payload = Json{{"url", uri}};
      call.responder = Responder([uri](Outcome o) {
        if (!o.ok) log::diagnostic(log::Level::Warn, "could not open " + uri + ": " + o.error);
      });
      opener->handle("open_url", call);
    }
  };
  hooks.on_all_windows_closed = [&app] { app.exit(0); };
  hooks.on_web_process_gone = [&app](const std::string& webview, const std::string& reason) {
    app.page_process_gone(webview, reason);
  };

  // Plugins are set up before anything else of the window host (a second start ends here).
  Status st = prepare_app(app, std::move(context), backend);
  if (!st) return st;

  // The app owns its endpoint: it stops with the app.
  // Besides the file schemes, the endpoint hands the page the byte answers of its calls.
  auto endpoint_schemes = file_schemes;
  endpoint_schemes["answer"] = App::ByteAnswers::scheme(app.byte_answers_);
  auto endpoint = start_file_endpoint(std::move(endpoint_schemes));
  if (!endpoint) return make_error("file endpoint: " + endpoint.error());
  app.file_endpoint_ = std::move(*endpoint);
  app.file_origin_ = app.file_endpoint_->origin();

  PageSetup page;
  page.app_scheme = app.context().app_scheme;
  page.program_name = app.context().program_name;
  page.app_handler = make_app_scheme_handler(app);
  page.schemes = file_schemes;
  const std::string window_label = app.context().windows.empty() ? "main" : app.context().windows.front().label;
  page.user_scripts.push_back(bridge_bootstrap_script(app.invoke_key_, window_label, window_label, app.file_origin_));
  page.user_scripts.push_back(core_global_api_script());
  for (const auto& s : app.context().global_api_scripts) page.user_scripts.push_back(s);
  for (const auto& p : app.plugins_)
    for (auto& s : p->init_scripts()) page.user_scripts.push_back(std::move(s));
  auto profile = profile_folder(app.context().identifier);
  if (!profile) return make_error("profile folder: " + profile.error());
  page.profile_dir = std::move(*profile);
  page.default_icon = app.context().default_window_icon;
  page.allow_automation = app.context().allow_automation;
  page.languages = preferred_languages();

  st = backend->init(std::move(hooks), std::move(page));
  if (!st) return st;

  backend->post([this, &app, backend] {
    for (WindowSpec spec : app.context().windows) {
      // The page's own background from the last start wins over the configured one.
      if (auto kept = remembered_window_background(app.context().identifier, spec.label)) spec.background = kept;
      auto w = backend->create_window(spec);
      if (!w) unrecoverable("Failed to setup app: " + w.error());
    }
    if (setup_) {
      Status hook = setup_(app);
      if (!hook) unrecoverable("Failed to setup app: error encountered during setup hook: " + hook.error());
    }
  });
  started_backend_ = backend;
  return {};
}

Result<int> Builder::run(Context context) {
  Status st = start(std::move(context));
  if (!st) return make_error(st.error());
  int code = started_backend_->run_loop();
  for (auto& p : app_->plugins_) p->on_exit(*app_);
  return code;
}

}  // namespace host
