// The process service ("plugin:shell|..."): sidecar programs started for the page under the scopes of
// its grants, their output streamed line by line on a channel, their input fed in order, their whole
// process group ended on kill and when the shell ends; links opened under the built-in rule.
#include "plugins/shell.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <regex>
#include <thread>

#include "host/acl.hpp"
#include "host/app.hpp"
#include "host/command.hpp"
#include "host/config.hpp"
#include "host/paths.hpp"
#include "host/runtime.hpp"
#include "host/text.hpp"
#include "src/page_scripts.hpp"
#include "plugins/opener.hpp"

namespace host::plugins {
namespace {

std::string last_component(const std::string& name) {
  auto slash = name.find_last_of('/');
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

std::string not_allowed(const std::string& program) {
  return "program not allowed on the configured shell scope: " + program;
}

// A program entry of a command scope: {"name", "sidecar", "args"}.
struct Entry {
  std::string name;
  bool sidecar = false;
  std::vector<std::string> args;
};

// An entry without a text name yields nothing, and prepare passes over it as if it were absent. A
// "sidecar" that is not a boolean counts as false, an "args" that is not a list as no arguments.
std::optional<Entry> entry_from_json(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  auto name = j.find("name");
  if (name == j.end() || !name->is_string()) return std::nullopt;
  Entry e;
  e.name = name->get<std::string>();
  if (auto s = j.find("sidecar"); s != j.end() && s->is_boolean()) e.sidecar = s->get<bool>();
  if (auto a = j.find("args"); a != j.end() && a->is_array()) {
    for (const Json& v : *a) {
      // One argument of another kind drops the whole entry, so the program is not started with
      // only part of its configured arguments.
      if (!v.is_string()) return std::nullopt;  // only fixed arguments are supported
      e.args.push_back(v.get<std::string>());
    }
  }
  return e;
}

std::string executable_dir() {
  auto dir = paths::executable_dir();
  return dir ? dir->string() : std::string();
}

Json exit_payload(const process::ExitStatus& s) {
  return Json{{"code", s.code ? Json(*s.code) : Json()}, {"signal", s.signal ? Json(*s.signal) : Json()}};
}

// Going through unsigned char keeps the numbers in 0 to 255; as a signed char, the byte 0xFF would
// come out as -1.
Json bytes_payload(const std::string& data) {
  Json a = Json::array();
  for (unsigned char c : data) a.push_back(static_cast<int>(c));
  return a;
}

// Without the opener's actions: xdg-open, else gio, as a detached child.
Status open_default(const std::string& target) {
  process::SpawnOptions o;
  o.search_path = true;
  o.stdin_mode = o.stdout_mode = o.stderr_mode = process::Stdio::Null;
  o.detached = true;
  o.end_group_on_exit = false;
  o.program = "xdg-open";
  o.args = {target};
  // Success means that the handler was started; its exit status is not read. If gio cannot be
  // started either, the error carries the first failure.
  auto child = process::Child::spawn(o);
  if (child) return {};
  o.program = "gio";
  o.args = {"open", target};
  auto second = process::Child::spawn(o);
  if (second) return {};
  return make_error("failed to open " + target + ": " + child.error());
}

}  // namespace


bool shell_open_allowed(const std::string& target) {
  static const std::regex rule(R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)");
  return std::regex_search(target, rule);
}

// One child held for the page, with its queue of stdin writes (written one after another, in order).
struct ProcessService::Held {
  std::shared_ptr<process::Child> child;
  std::string page;  // the web view whose page started it
  std::mutex mu;
  std::deque<std::pair<std::string, std::function<void(Status)>>> writes;
  bool writing = false;
};

// Kept behind a shared_ptr of its own, so that output callbacks can hold it weakly and find it
// gone after the service. mu guards the map, whose key is the process id.
struct ProcessService::Shared {
  std::mutex mu;
  std::map<int, std::shared_ptr<Held>> children;
};

struct ProcessService::Prepared {
  process::SpawnOptions spawn;
  bool raw = false;  // encoding "raw": lines go to the page as byte lists
};

ProcessService::ProcessService(ProcessServiceSettings settings)
    : settings_(std::move(settings)), shared_(std::make_shared<Shared>()) {
  if (!settings_.run_blocking)
    settings_.run_blocking = [](std::function<void()> f) { std::thread(std::move(f)).detach(); };
  if (!settings_.open_with_default) settings_.open_with_default = open_default;
}

ProcessService::~ProcessService() { end_all(); }

// The checks shared by spawn and execute; nothing is started here. The spawn options are built
// from the matching scope entry, and from the page only the working folder and the listed
// environment variables are added to them.
Result<ProcessService::Prepared> ProcessService::prepare(const char* command, const Json& args,
                                                         const std::vector<Json>& allow) const {
  const Payload payload = args;
  const Args a(command, payload);
  auto program_arg = a.get<std::string>("program");
  if (!program_arg) return program_arg.failure();
  const std::string program = *program_arg;

  auto options = a.object("options");
  if (!options) return options.failure();
  auto sidecar_arg = options->get<std::optional<bool>>("sidecar");
  if (!sidecar_arg) return sidecar_arg.failure();
  const bool sidecar = sidecar_arg->value_or(false);
  auto env_arg = options->get<std::optional<Json>>("env");
  if (!env_arg) return env_arg.failure();
  Json env = env_arg->value_or(Json::object());
  if (!env.is_object()) return options->invalid("env", "expected a map of strings");
  for (auto it = env.begin(); it != env.end(); ++it)
    if (!it->is_string()) return options->invalid("env", "expected a map of strings");
  auto cwd_arg = options->get<std::optional<std::string>>("cwd");
  if (!cwd_arg) return cwd_arg.failure();
  const std::string cwd = cwd_arg->value_or("");
  auto encoding = options->get<std::optional<std::string>>("encoding");
  if (!encoding) return encoding.failure();
  const bool raw = encoding->value_or("") == "raw";

  auto list = a.get<std::optional<Json>>("args");
  if (!list) return list.failure();
  bool single_text = false;
  // Only noted here and refused further down, once the program itself is known to be in scope; an
  // empty string counts as no arguments.
  if (*list && (*list)->is_string()) single_text = !(*list)->get_ref<const std::string&>().empty();
  else if (*list && !(*list)->is_array()) return a.invalid("args", "expected a list of strings or a string");

  // A sidecar must be one of the configured programs.
  if (sidecar) {
    bool configured = false;
    // A configured "binaries/engine" can be asked for as "binaries/engine" or as "engine".
    for (const auto& s : settings_.sidecars) configured = configured || s == program || last_component(s) == program;
    if (!configured) return make_error(not_allowed(program));
  }
  // The first usable entry with exactly this name decides; later ones with the same name are not
  // looked at.
  std::optional<Entry> entry;
  for (const Json& j : allow) {
    auto e = entry_from_json(j);
    if (e && e->name == program) {
      entry = std::move(e);
      break;
    }
  }
  if (!entry) {
    // A sidecar that gets here is configured but has no scope entry, hence the different message.
    if (!sidecar) return make_error(not_allowed(program));
    return make_error("Scoped command " + program + " not found");
  }
  // The page has to ask for the program as the kind its entry declares, in both directions.
  if (entry->sidecar != sidecar) return make_error(not_allowed(program));
  if (single_text) return make_error("Scoped command " + program + " received arguments in an unexpected format");

  Prepared prepared;
  prepared.raw = raw;
  std::string dir = settings_.program_dir.empty() ? executable_dir() : settings_.program_dir;
  if (dir.empty()) return make_error("failed to find the program folder");
  // Only the last part of the name is used, for sidecars and other entries alike: "/opt/app" and
  // "binaries/engine" give "/opt/app/engine". The root folder is emptied first, or the path would
  // begin with two slashes.
  prepared.spawn.program = (dir == "/" ? std::string() : dir) + "/" + last_component(entry->name);
  prepared.spawn.args = entry->args;  // the page's own arguments never reach the program
  for (auto it = env.begin(); it != env.end(); ++it) {
    const auto& names = settings_.page_environment;
    // Variables not listed in page_environment are left out without an error.
    if (std::find(names.begin(), names.end(), it.key()) == names.end()) continue;
    const std::string& value = it->get_ref<const std::string&>();
    // An environment string ends at its first zero byte, so such a value would reach the program
    // cut short.
    if (value.find('\0') != std::string::npos) continue;
    prepared.spawn.env.emplace_back(it.key(), value);
  }
  prepared.spawn.cwd = cwd;
  return prepared;
}

// Starts a program that stays under the page's control and returns its process id, the handle for
// stdin_write and kill. Output goes through emit, and close follows the Terminated event. On an
// error neither has been called, so the caller closes its own channel.
Result<int> ProcessService::spawn(const Json& args, const std::vector<Json>& allow, Emit emit, Close close,
                                  const std::string& page) {
  auto prepared = prepare("spawn", args, allow);
  if (!prepared) return make_error(prepared.error());
  auto child = process::Child::spawn(prepared->spawn);
  if (!child) return make_error("failed to start " + args["program"].get<std::string>() + ": " + child.error());

  auto held = std::make_shared<Held>();
  held->child = *child;
  held->page = page;
  int pid = static_cast<int>(held->child->pid());
  {
    // Registered before reading begins: a program that ends at once could otherwise deliver
    // Terminated first, find nothing to remove, and then be entered in the map for good.
    std::lock_guard lock(shared_->mu);
    shared_->children[pid] = held;
  }
  bool raw = prepared->raw;
  std::weak_ptr<Shared> shared = shared_;
  // The callback is handed to the child, which this object owns; a strong reference here could
  // make the two keep each other alive.
  std::weak_ptr<Held> weak_held = held;
  held->child->read_output([emit = std::move(emit), close = std::move(close), raw, shared, weak_held,
                            pid](process::OutputEvent ev) {
    switch (ev.kind) {
      case process::OutputKind::Stdout:
      case process::OutputKind::Stderr:
        emit(Json{{"event", ev.kind == process::OutputKind::Stdout ? "Stdout" : "Stderr"},
                  {"payload", raw ? bytes_payload(ev.data) : Json(utf8_lossy(ev.data))}});
        break;
      case process::OutputKind::Error:
        emit(Json{{"event", "Error"}, {"payload", utf8_lossy(ev.data)}});
        break;
      case process::OutputKind::Terminated:
        // Forget the child before telling the page, so a later write or kill does nothing.
        if (auto s = shared.lock()) {
          std::lock_guard lock(s->mu);
          auto it = s->children.find(pid);
          // The identity is compared as well as the number: after a kill has removed the entry,
          // the system may give the same pid to a newer child, which a late Terminated of the old
          // one must not remove.
          if (it != s->children.end() && it->second == weak_held.lock()) s->children.erase(it);
        }
        emit(Json{{"event", "Terminated"}, {"payload", exit_payload(ev.status)}});
        close();
        break;
    }
  });
  return pid;
}

// Runs a program to its end and hands done one result with exit status and both outputs. Input is
// closed straight away, so a program that reads it sees the end instead of waiting. The child is
// not entered in the map, so kill and stdin_write do not find it.
void ProcessService::execute(const Json& args, const std::vector<Json>& allow,
                             std::function<void(Result<Json>)> done) {
  auto prepared = prepare("execute", args, allow);
  if (!prepared) return done(make_error(prepared.error()));
  auto child = process::Child::spawn(prepared->spawn);
  if (!child) return done(make_error("failed to start " + args["program"].get<std::string>() + ": " + child.error()));
  (*child)->close_stdin();
  struct Collected {
    std::string out, err;
  };
  auto collected = std::make_shared<Collected>();
  bool raw = prepared->raw;
  (*child)->read_output([collected, raw, done = std::move(done)](process::OutputEvent ev) {
    if (ev.kind == process::OutputKind::Stdout) collected->out += ev.data;
    else if (ev.kind == process::OutputKind::Stderr) collected->err += ev.data;
    else if (ev.kind == process::OutputKind::Terminated) {
      Json r = exit_payload(ev.status);
      // Converted only once complete: a UTF-8 character split between two pieces of output is
      // whole again by now, and would be damaged if each piece were converted alone.
      r["stdout"] = raw ? bytes_payload(collected->out) : Json(utf8_lossy(collected->out));
      r["stderr"] = raw ? bytes_payload(collected->err) : Json(utf8_lossy(collected->err));
      done(std::move(r));
    }
  });
}

namespace {

Result<int> pid_arg(const Args& args) {
  auto pid = args.get<std::int64_t>("pid");
  if (!pid) return pid.failure();
  // Checked while still 64 bits wide; the cast alone would turn 4294967297 into 1, a different
  // process id.
  if (*pid <= 0 || *pid > INT32_MAX) return args.invalid("pid", "out of range");
  return static_cast<int>(*pid);
}

}  // namespace

// Queues bytes for a child and reports through done: at once for bad arguments or an unknown pid,
// otherwise after the write, from the job that drains the queue.
void ProcessService::stdin_write(const Json& json, std::function<void(Status)> done) {
  const Payload payload = json;
  const Args args("stdin_write", payload);
  auto pid = pid_arg(args);
  if (!pid) return done(pid.failure());
  auto buffer = args.get<Json>("buffer");
  if (!buffer) return done(buffer.failure());
  std::string bytes;
  if (buffer->is_string()) {
    bytes = buffer->get<std::string>();
  } else if (buffer->is_array()) {
    for (const Json& v : *buffer) {
      if (!v.is_number_integer() || v.get<std::int64_t>() < 0 || v.get<std::int64_t>() > 255)
        return done(args.invalid("buffer", "expected a string or a list of bytes"));
      bytes.push_back(static_cast<char>(v.get<int>()));
    }
  } else {
    return done(args.invalid("buffer", "expected a string or a list of bytes"));
  }
  std::shared_ptr<Held> held;
  {
    // The copied pointer keeps the record alive after the lock is released, even if a kill removes
    // it from the map meanwhile.
    std::lock_guard lock(shared_->mu);
    auto it = shared_->children.find(*pid);
    if (it != shared_->children.end()) held = it->second;
  }
  if (!held) return done({});  // not a child of the page: nothing to do

  bool start;
  {
    std::lock_guard lock(held->mu);
    held->writes.emplace_back(std::move(bytes), std::move(done));
    // Only a call that finds no job running starts one. If B and C arrive while A is being
    // written, they see writing set and just queue; the job started for A takes them next, in that
    // order.
    start = !held->writing;
    held->writing = true;
  }
  if (!start) return;
  auto timeout = settings_.write_timeout;
  settings_.run_blocking([held, timeout] {
    for (;;) {
      std::pair<std::string, std::function<void(Status)>> job;
      {
        std::lock_guard lock(held->mu);
        // The empty test and the clearing of writing share one lock. Were it released in between,
        // a write queued there would see writing still true, start no job and stay in the queue.
        if (held->writes.empty()) {
          held->writing = false;
          return;
        }
        job = std::move(held->writes.front());
        held->writes.pop_front();
      }
      // The deadline is taken when a write begins, so time spent in the queue does not count. No
      // lock is held here, and further writes can be queued meanwhile.
      job.second(held->child->write_stdin(job.first, process::Clock::now() + timeout));
    }
  });
}

// Only processes in the map are signalled; another pid is answered with success, as is a second
// kill of the same child. The entry goes first, so later writes find nothing, and the kill itself
// happens outside the lock.
Status ProcessService::kill(const Json& json) {
  const Payload payload = json;
  auto pid = pid_arg(Args("kill", payload));
  if (!pid) return pid.failure();
  std::shared_ptr<Held> held;
  {
    std::lock_guard lock(shared_->mu);
    auto it = shared_->children.find(*pid);
    if (it == shared_->children.end()) return {};
    held = it->second;
    shared_->children.erase(it);
  }
  held->child->kill();
  return {};
}

// The address has to pass the built-in rule; scope entries play no part. Naming a program in
// "with" is refused before the address is looked at.
Status ProcessService::open(const Json& json) {
  const Payload payload = json;
  const Args args("open", payload);
  auto path = args.get<std::string>("path");
  if (!path) return path.failure();
  const std::string& target = *path;
  auto with = args.get<std::optional<std::string>>("with");
  if (!with) return with.failure();
  if (*with) return make_error("Not allowed to open " + target + " with " + **with);
  if (!shell_open_allowed(target)) return make_error("Not allowed to open " + target);
  return settings_.open_with_default(target);
}

// Swapping the map out under the lock leaves it empty at once, so a second call, such as the
// destructor's after on_exit, does not kill the same children again.
void ProcessService::end_all() {
  std::map<int, std::shared_ptr<Held>> all;
  {
    std::lock_guard lock(shared_->mu);
    all.swap(shared_->children);
  }
  for (auto& [pid, held] : all) held->child->kill();
}

// Ends the children started from one web view and leaves the others running. They are collected
// under the lock and killed after it is released.
void ProcessService::end_page(const std::string& page) {
  std::vector<std::shared_ptr<Held>> ending;
  {
    std::lock_guard lock(shared_->mu);
    for (auto it = shared_->children.begin(); it != shared_->children.end();) {
      if (it->second->page == page) {
        ending.push_back(it->second);
        it = shared_->children.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& held : ending) held->child->kill();
}

// Killed children leave the count at once, whether or not they have exited yet, and runs by
// execute are not in it.
std::size_t ProcessService::held() const {
  std::lock_guard lock(shared_->mu);
  return shared_->children.size();
}

// ---------------------------------------------------------------------------------------------------
// The plugin

Status ShellPlugin::setup(App& app) {
  // The defaults go into a copy, so settings_ keeps what the caller gave. The configured external
  // programs count only when no sidecars were given.
  ProcessServiceSettings settings = settings_;
  if (settings.sidecars.empty() && app.context().config) settings.sidecars = app.config().bundle.external_bin;
  if (!settings.run_blocking)
    settings.run_blocking = [runtime = &app.runtime()](std::function<void()> f) { runtime->spawn_blocking(std::move(f)); };
  // Links open through the opener's platform function unless a stand-in was given.
  if (!settings.open_with_default) settings.open_with_default = system_opener_actions().open_url;
  service_ = std::make_unique<ProcessService>(std::move(settings));
  return {};
}

namespace {

// The allow entries of the command scopes of the grants that admitted this call. Event thread.
std::vector<Json> allowed_programs(const CommandCall& call) {
  // Without grants, an app or an authority the list stays empty, and prepare then refuses the
  // program. The entries are copied because the scope they are read from is a local.
  std::vector<Json> allow;
  if (call.grants && call.app && call.app->context().authority) {
    std::span<const CommandGrant> grants(call.grants->data(), call.grants->size());
    CallScope scope = call.app->context().authority->scope_for(grants, "shell");
    for (const Json* j : scope.allowed()) allow.push_back(*j);
  }
  return allow;
}

Result<Json> done(const Status& s) {
  if (!s) return s.failure();
  return Json(nullptr);
}

}  // namespace

// The commands. Spawning, writing and killing answer from the event thread (a spawn's output
// channel is made there); a run to its end and opening with the desktop's handler wait elsewhere.
CommandTable ShellPlugin::commands() {
  // The service once set up, and the call's arguments as an object.
  auto ready = [this](const CommandCall& call, const Args& args) -> Result<ProcessService*> {
    if (!service_) return make_error("the process service is not set up");
    // Past this test the commands read the payload as Json with std::get, which throws when the
    // variant holds something else.
    if (is_bytes(call.payload))
      return args.invalid("args", "expected a JSON object");
    return service_.get();
  };
  CommandTable t;
  // Deferred: the answer comes when the program ends, so the callback holds its own copy of the
  // responder rather than the call.
  t.add_deferred("execute", RunOn::EventThread, [ready](CommandCall& call, const Args& args) {
    auto service = ready(call, args);
    if (!service) return call.responder.reject(service.error());
    (*service)->execute(std::get<Json>(call.payload), allowed_programs(call),
                        [responder = call.responder](Result<Json> r) { settle(responder, std::move(r)); });
  });
  t.add("spawn", RunOn::EventThread, [ready](CommandCall& call, const Args& args) -> Result<Json> {
    auto service = ready(call, args);
    if (!service) return service.failure();
    const Json* on_event = call.arg("onEvent");
    Channel channel = on_event && call.app ? call.app->channel_from_arg(*on_event, call.webview) : Channel();
    // Checked before anything starts, so that no program runs without a channel for its events.
    if (!channel.valid()) return args.invalid("onEvent", "expected a channel");
    auto pid = (*service)->spawn(
        std::get<Json>(call.payload), allowed_programs(call), [channel](Json m) { channel.send(std::move(m)); },
        [channel] { channel.close(); }, call.webview);
    if (!pid) {
      // No child means no Terminated event, which otherwise closes the channel.
      channel.close();
      return pid.failure();
    }
    return Json(*pid);
  });
  t.add_deferred("stdin_write", RunOn::EventThread, [ready](CommandCall& call, const Args& args) {
    auto service = ready(call, args);
    if (!service) return call.responder.reject(service.error());
    (*service)->stdin_write(std::get<Json>(call.payload),
                            [responder = call.responder](Status s) { settle(responder, done(s)); });
  });
  t.add("kill", RunOn::EventThread, [ready](CommandCall& call, const Args& args) -> Result<Json> {
    auto service = ready(call, args);
    if (!service) return service.failure();
    return done((*service)->kill(std::get<Json>(call.payload)));
  });
  // Opening may wait for the desktop's handler.
  t.add("open", RunOn::Blocking, [ready](CommandCall& call, const Args& args) -> Result<Json> {
    auto service = ready(call, args);
    if (!service) return service.failure();
    return done((*service)->open(std::get<Json>(call.payload)));
  });
  return t;
}

bool ShellPlugin::handle(const std::string& command, CommandCall& call) { return commands_.dispatch(command, call); }

// The page that started these children is gone: it asks for its engines to end as it goes, but a page
// torn down under load may never send that, and its engines would run on beside the next page's.
void ShellPlugin::on_page_load(App&, const std::string& webview) {
  if (service_) service_->end_page(webview);
}

void ShellPlugin::on_exit(App& app) {
  if (service_) service_->end_all();
  // Programs run by execute are not in the service's map, so the process-wide call follows.
  process::end_all_children();
}

std::vector<std::string> ShellPlugin::init_scripts() const { return {shell_global_api_script()}; }

std::string shell_global_api_script() { return page_script(page_scripts::shell_js()); }

}  // namespace host::plugins
