// The application: builder, running app handle, application states, events and the run loop.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <typeindex>
#include <typeinfo>
#include <vector>

#include "host/assets.hpp"
#include "host/csp.hpp"
#include "host/invoke.hpp"
#include "host/json.hpp"
#include "host/path_policy.hpp"
#include "host/plugin.hpp"
#include "host/resources.hpp"
#include "host/result.hpp"
#include "host/runtime.hpp"
#include "host/scheme.hpp"
#include "host/window.hpp"

namespace host {

struct AppConfig;        // host/config.hpp
class CommandAuthority;  // host/acl.hpp
class LocalOrigins;      // host/acl.hpp
class CommandTable;      // host/command.hpp
class Backend;           // internal
class Dialogs;           // host/dialogs.hpp
class LoopbackServer;    // host/loopback_server.hpp

// Everything the app is built from; made once before the window host starts and read-only after.
struct Context {
  std::string identifier;    // e.g. "com.vornsuite.suite": names the profile and single-instance objects
  std::string product_name;  // e.g. "Vorn Suite"
  std::string version;       // e.g. "1.0.0-beta.6"
  // The app's own names, which the framework uses and does not choose: the scheme its page is served
  // from ("<scheme>://localhost/...") and the program name it gives the desktop and web drivers.
  std::string app_scheme = "app";
  std::string program_name = "app";
  std::vector<WindowSpec> windows;
  // The page's content security policy; each served page gets it completed with its hash sources.
  ContentSecurityPolicy csp;
  PathPolicy asset_scope;  // the paths the "asset" scheme may serve
  std::shared_ptr<const AppConfig> config;
  std::shared_ptr<CommandAuthority> authority;
  std::shared_ptr<const AssetProvider> assets;
  std::vector<std::string> global_api_scripts;  // run in every page before the page's scripts
  RgbaImage default_window_icon;
  // The web view accepts a WebDriver session (the end-to-end harness's start only).
  bool allow_automation = false;
};

// The handler of the app's own (unprefixed) commands. Returns false when it does not know the name.
using CommandHandler = std::function<bool(CommandCall&)>;

// A stream of messages to the page, made from a "__CHANNEL__:<id>" argument. Copyable; any thread.
class Channel {
 public:
  Channel() = default;
  bool valid() const { return static_cast<bool>(state_); }
  // Sends one message; messages arrive in the order sent.
  void send(Json message) const;
  // Ends the stream; later sends are dropped.
  void close() const;

 private:
  friend class App;
  struct State;
  std::shared_ptr<State> state_;
};

// The running application. It owns what its commands share: the runtime's pools, the resource table
// and the file endpoint; two apps in one process (tests) share none of them. Its end waits for the
// tasks still running before anything they use goes. Unless a method says otherwise it may be called
// from any thread.
class App {
 public:
  ~App();

  // Application state by type, registered by the builder. A type that was never registered is a
  // programming error: the process aborts with a message naming the type.
  template <class T>
  T& state() const {
    auto it = states_.find(std::type_index(typeid(T)));
    if (it == states_.end()) missing_state(typeid(T));
    return *static_cast<T*>(it->second.get());
  }
  template <class T>
  bool has_state() const { return states_.count(std::type_index(typeid(T))) != 0; }

  const Context& context() const { return context_; }
  const AppConfig& config() const { return *context_.config; }
  // The app's pools for command tasks and blocking work.
  Runtime& runtime() const { return *runtime_; }
  // The resources the app's pages hold by id.
  ResourceTable& resources() const { return *resources_; }
  std::shared_ptr<ResourceTable> shared_resources() const { return resources_; }

  // The window of that label, or nullptr.
  std::shared_ptr<Window> get_window(const std::string& label) const;
  std::vector<std::shared_ptr<Window>> windows() const;
  // The desktop's file choosers and message boxes (the window host's); nullptr before it has started.
  // Event thread.
  Dialogs* dialogs() const;

  // Events to the page: every listener of `event` in every web view.
  void emit(const std::string& event, const Json& payload);
  // Events to the listeners of one web view (by label).
  void emit_to(const std::string& webview, const std::string& event, const Json& payload);
  // Whether a page listens for `event` right now.
  bool has_listeners(const std::string& event) const;

  // Opens a channel from a call argument ("__CHANNEL__:<id>"); an invalid channel on a bad argument.
  Channel channel_from_arg(const Json& arg, const std::string& webview);

  // Runs `fn` on the event thread (soon, not inside this call).
  void run_on_main(std::function<void()> fn);

  // Evaluates a script in a web view's page (internal bridge use). Any thread.
  void eval(const std::string& webview, std::string script);

  // The number of the page load a web view shows now (0 before its first load); every load, a reload
  // too, counts one more. Answers and channel messages are bound to the load whose page asked. Any thread.
  std::uint64_t page_load(const std::string& webview) const;
  // Evaluates `script` only while the web view still shows page load `load`. Any thread.
  void eval_for_page(const std::string& webview, std::uint64_t load, std::string script);

  // Adds a plugin to the running app (the log plugin, from the setup hook). Event thread.
  Status add_plugin(std::unique_ptr<Plugin> plugin);
  Plugin* plugin(const std::string& name) const;

  // The loopback origin under which the file schemes are shown to the page, with its secret path
  // prefix ("http://127.0.0.1:<port>/<secret>"); empty until the window host has started it.
  std::string file_origin() const;

  // The script that answers the page's call (`ok_id`, `err_id`) with `bytes` as an ArrayBuffer: small
  // answers inline, larger ones as a binary body the page fetches once from the file endpoint.
  // Internal bridge use; any thread.
  std::string bytes_answer_script(const std::string& webview, std::uint64_t ok_id, std::uint64_t err_id,
                                  std::vector<std::uint8_t> bytes);

  // Answers the page's call (`ok_id`, `err_id`) of page load `load` with the bytes of an open
  // regular file: read by the page's own process where it can take files, else read here and
  // answered as bytes_answer_script does. Internal bridge use; any thread.
  void send_file_answer(const std::string& webview, std::uint64_t load, std::uint64_t ok_id, std::uint64_t err_id,
                        std::shared_ptr<const FileAnswer> file);

  // The page's invoke key of this start (the bridge bootstrap carries it).
  const std::string& invoke_key() const { return invoke_key_; }

  // Ends the event loop; the process exits with `code`.
  void exit(int code);

  // Internal: page listeners, kept by the event module.
  struct Listener {
    std::string event;
    std::string webview;
    std::uint64_t id;
    std::uint64_t handler;
  };
  std::uint64_t add_listener(std::string event, std::string webview, std::uint64_t handler);
  void remove_listener(const std::string& event, std::uint64_t id);
  void remove_listeners_of(const std::string& webview);

 private:
  friend class Builder;
  friend class Bridge;
  friend class Channel;
  friend Status prepare_app(App& app, Context context, std::shared_ptr<Backend> backend);
  App();

  // The process of a web view's page ended on its own: the page is loaded again, or, when it ended
  // again right after the last reload, the window shows a plain error page. Event thread.
  void page_process_gone(const std::string& webview, const std::string& reason);

  Context context_;
  std::unique_ptr<Runtime> runtime_;
  std::shared_ptr<ResourceTable> resources_;
  std::map<std::type_index, std::shared_ptr<void>> states_;
  [[noreturn]] static void missing_state(const std::type_info& type);
  std::vector<std::unique_ptr<Plugin>> plugins_;
  std::map<std::string, SchemeHandler> schemes_;
  CommandHandler command_handler_;
  std::shared_ptr<Backend> backend_;
  std::string invoke_key_;
  // The app's own origins (its page's scheme and its file schemes) for admission.
  std::shared_ptr<const LocalOrigins> local_origins_;
  std::shared_ptr<LoopbackServer> file_endpoint_;
  std::string file_origin_;
  struct Events;
  std::shared_ptr<Events> events_;
  // Byte answers waiting for their page to fetch them, shared with the file endpoint's "answer" scheme.
  struct ByteAnswers;
  std::shared_ptr<ByteAnswers> byte_answers_;
  // When each web view's page was last loaded again after its process ended (event thread only).
  std::map<std::string, std::chrono::steady_clock::time_point> page_restarts_;
  // Shared with every channel: output readers can outlive the app by a moment at shutdown, and a
  // channel whose app is gone drops what it is given.
  struct Link;
  std::shared_ptr<Link> link_;
  // Runs `fn` with the app of `link` while it lives (the app's end waits for it); nothing once it is gone.
  static void with_app(const std::shared_ptr<Link>& link, const std::function<void(App&)>& fn);
};

// The runtime of `app`, or none without an app (parts driven by a test on their own).
inline Runtime* runtime_of(App* app) { return app ? &app->runtime() : nullptr; }

// Internal: readies `app` on `backend` (context, invoke key, plugin set-up) without running a loop.
Status prepare_app(App& app, Context context, std::shared_ptr<Backend> backend);

// The setup hook: runs once on the event thread after the window "main" exists.
using SetupHook = std::function<Status(App&)>;

// Assembles the app. Use on the main thread only.
class Builder {
 public:
  Builder();
  ~Builder();

  // Registers a scheme handled asynchronously (the handler may answer from any thread).
  Builder& register_asynchronous_uri_scheme_protocol(const std::string& name, SchemeHandler handler);
  // Registers an application state; each type once.
  template <class T>
  Builder& manage(std::shared_ptr<T> state) {
    app_->states_[std::type_index(typeid(T))] = std::static_pointer_cast<void>(std::move(state));
    return *this;
  }
  Builder& plugin(std::unique_ptr<Plugin> plugin);
  Builder& invoke_handler(CommandHandler handler);
  // The app's own commands as one table (host/command.hpp); replaces any invoke handler.
  Builder& commands(CommandTable table);
  Builder& setup(SetupHook hook);
  // Uses a back end other than the GTK one (tests).
  Builder& backend(std::shared_ptr<Backend> backend);

  // Sets the plugins up, starts the event loop, creates the configured windows and calls the setup
  // hook. Returns the loop's exit code, or an error when the window host could not be built or run
  // (a plugin's set-up included). A window that cannot be created or a failing setup hook is an
  // unrecoverable failure: reported on standard error, exit code 101.
  Result<int> run(Context context);

  // Everything `run` does before the event loop (tests then drive a mock back end themselves).
  Status start(Context context);

  // The app being built (tests drive the mock back end through it).
  App& app() { return *app_; }

 private:
  std::unique_ptr<App> app_;
  SetupHook setup_;
  std::shared_ptr<Backend> backend_;
  std::shared_ptr<Backend> started_backend_;
};

}  // namespace host
