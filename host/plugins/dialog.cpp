// The dialog plugin: file choosers and message boxes, shown by the window host's back end.
#include "plugins/dialog.hpp"

#include <fstream>
#include <sstream>

#include "host/app.hpp"
#include "host/invoke.hpp"
#include "host/text.hpp"
#include "src/page_scripts.hpp"

namespace host::plugins {

namespace {

// Reads the optional member `key` into `out` when it is there.
template <class T>
Status read_optional(const Args& args, std::string_view key, T& out) {
  // A member that is not there gives an empty optional, so `out` keeps the default its options
  // struct came with; only a failed read ends in a failure.
  auto value = args.get<std::optional<T>>(key);
  if (!value) return value.failure();
  if (*value) out = std::move(**value);
  return {};
}

// Without a "filters" member the list is empty, which is not an error. One malformed entry fails
// the whole list.
Result<std::vector<FileFilter>> read_filters(const Args& args) {
  auto list = args.get<std::optional<Json>>("filters");
  if (!list) return list.failure();
  std::vector<FileFilter> filters;
  if (!*list) return filters;
  if (!(*list)->is_array()) return args.invalid("filters", "expected a list");
  for (const auto& f : **list) {
    auto name = f.is_object() ? f.find("name") : f.end();
    auto exts = f.is_object() ? f.find("extensions") : f.end();
    // The order of the tests matters: both iterators are compared with end() before they are
    // dereferenced.
    if (!f.is_object() || name == f.end() || !name->is_string() || exts == f.end() || !exts->is_array())
      return args.invalid("filters", "expected {name, extensions} objects");
    FileFilter filter{name->get<std::string>(), {}};
    for (const auto& e : *exts) {
      if (!e.is_string()) return args.invalid("filters", "an extension is not a string");
      std::string ext = e.get<std::string>();
      // Extensions are kept bare: "*.png" and ".png" both become "png", and "*.tar.gz" becomes
      // "tar.gz". A lone "*" stays, while "*." ends up empty and is dropped.
      if (ext.rfind("*.", 0) == 0) ext.erase(0, 2);
      if (!ext.empty() && ext[0] == '.') ext.erase(0, 1);
      if (!ext.empty()) filter.extensions.push_back(std::move(ext));
    }
    // A filter is kept even when its extension list came out empty.
    filters.push_back(std::move(filter));
  }
  return filters;
}

}  // namespace

Result<FileDialogOptions> parse_file_dialog_options(const Json& json, const std::string& command) {
  const Payload payload = json;
  const Args top(command, payload);
  // Null passes as well as an object. Below, `json["options"]` is read only after contains(),
  // because operator[] on a const object needs the key to exist. An "options" member that is not
  // an object leaves the payload read as flat.
  if (!json.is_null() && !json.is_object()) return top.invalid("options", "expected an object");
  // The options stand in the payload itself or in its "options" member.
  auto wrapped = json.is_object() && json.contains("options") && json["options"].is_object() ? top.object("options")
                                                                                               : Result<Args>(top);
  if (!wrapped) return wrapped.failure();
  const Args& args = *wrapped;
  FileDialogOptions o;
  // The braced list runs all the reads, left to right, before the loop looks at any status, so the
  // first failure in this order is the one reported.
  for (auto s : {read_optional(args, "title", o.title), read_optional(args, "multiple", o.multiple),
                 read_optional(args, "directory", o.directory), read_optional(args, "defaultPath", o.default_path)})
    if (!s) return s.failure();
  auto filters = read_filters(args);
  if (!filters) return filters.failure();
  o.filters = std::move(*filters);
  auto default_path = path_from_token(o.default_path);  // a folder the page knows by its token
  if (!default_path) return args.invalid("defaultPath", "expected a path");
  o.default_path = std::move(*default_path);
  return o;
}

Result<MessageDialogOptions> parse_message_dialog_options(const Json& json) {
  const Payload payload = json;
  const Args args("message", payload);
  MessageDialogOptions o;
  // The text is the one required member; the others fall back to the struct's defaults.
  auto message = args.get<std::string>("message");
  if (!message) return message.failure();
  o.message = std::move(*message);
  for (auto s : {read_optional(args, "title", o.title), read_optional(args, "kind", o.kind),
                 read_optional(args, "buttons", o.buttons), read_optional(args, "okLabel", o.ok_label),
                 read_optional(args, "cancelLabel", o.cancel_label)})
    if (!s) return s.failure();
  // Defaults pass through these checks too, so a default in MessageDialogOptions has to be one of
  // the listed values. The match is case-sensitive.
  if (o.kind != "info" && o.kind != "warning" && o.kind != "error")
    return args.invalid("kind", "expected \"info\", \"warning\" or \"error\"");
  if (o.buttons != "Ok" && o.buttons != "OkCancel" && o.buttons != "YesNo")
    return args.invalid("buttons", "expected \"Ok\", \"OkCancel\" or \"YesNo\"");
  return o;
}

// ---------------------------------------------------------------------------------------------
// The plugin

DialogPlugin::DialogPlugin(std::string canned_replies_file) : canned_file_(std::move(canned_replies_file)) {
  // Each handler captures `this`, so the plugin must outlive its command table's use. The captured
  // `command` points to a string literal and stays valid.
  for (const char* command : {"open", "save", "message"})
    commands_.add_deferred(command, RunOn::EventThread,
                           [this, command](CommandCall& call, const Args&) { show(command, call); });
}

std::optional<Result<Json>> DialogPlugin::next_canned_reply() {
  // Held over both the first load and the pop, so no two calls get the same entry.
  std::lock_guard lock(mutex_);
  if (!canned_loaded_) {
    // Set before the read, so the file is tried once, at the first dialog, and a failure sticks
    // for later calls.
    canned_loaded_ = true;
    const std::string& file = canned_file_;
    if (!file.empty()) {
      std::ifstream in(file, std::ios::binary);
      std::stringstream text;
      text << in.rdbuf();
      // With exceptions turned off, bad JSON comes back as a discarded value, which the next test
      // catches.
      Json replies = Json::parse(text.str(), nullptr, false);
      if (!in || replies.is_discarded() || !replies.is_array())
        canned_error_ = std::string("the dialog replies file ") + file + " does not hold a JSON array";
      // Engaged even after a load error; otherwise the test below would report the seam as off and
      // a real dialog would open.
      canned_.emplace();
      if (replies.is_array())
        for (auto& r : replies) canned_->push_back(std::move(r));
    }
  }
  if (!canned_) return std::nullopt;
  // Comes before the empty check, or a broken file would look like a cancelled dialog. With ["/a"]
  // loaded, the first call gets "/a" and later ones null.
  if (!canned_error_.empty()) return Result<Json>(make_error(canned_error_));
  if (canned_->empty()) return Result<Json>(Json(nullptr));
  Json next = std::move(canned_->front());
  canned_->pop_front();
  return Result<Json>(std::move(next));
}

Json file_dialog_answer(const std::vector<std::string>& paths, bool multiple) {
  // Tested before `multiple`, so a cancelled multiple choice answers null and not an empty list.
  if (paths.empty()) return nullptr;
  // A name that is not UTF-8 goes to the page as its token, which the engines and the file commands take.
  if (multiple) {
    Json chosen = Json::array();
    for (const auto& p : paths) chosen.push_back(path_token(p));
    return chosen;
  }
  return path_token(paths.front());
}

// One dialog: options read from the payload, then a canned reply (test seam) or the back end's
// dialog, which answers the call when the user closes it. Event thread.
void DialogPlugin::show(const std::string& command, CommandCall& call) {
  const Json empty = Json::object();
  // A bytes payload counts as an empty object: `open` and `save` run on defaults, `message` is
  // rejected for its missing text.
  const Json& payload = is_bytes(call.payload) ? empty : std::get<Json>(call.payload);

  std::optional<FileDialogOptions> file_options;
  std::optional<MessageDialogOptions> message_options;
  if (command == "message") {
    auto parsed = parse_message_dialog_options(payload);
    if (!parsed) return call.responder.reject(parsed.error());
    message_options = std::move(*parsed);
  } else {
    auto parsed = parse_file_dialog_options(payload, command);
    if (!parsed) return call.responder.reject(parsed.error());
    file_options = std::move(*parsed);
  }

  // Taken after parsing, so bad arguments are rejected without using up a reply. The entry skips
  // file_dialog_answer and must already have the shape the page expects.
  if (auto canned = next_canned_reply()) return settle(call.responder, std::move(*canned));
  Dialogs* dialogs = call.app ? call.app->dialogs() : nullptr;
  if (!dialogs) return call.responder.reject("No display is available to show a dialog on");
  // Copied for the callbacks, which can run after this method has returned and `call` is gone.
  Responder responder = call.responder;
  if (message_options) {
    dialogs->show_message(*message_options, [responder](Result<std::string> button) {
      if (!button) return responder.reject(button.error());
      responder.resolve(std::move(*button));
    });
    return;
  }
  // `save` overrides both options: `directory` does not change its kind, and `multiple` is ignored
  // so that it answers a single path.
  const bool save = command == "save";
  const FileDialogKind kind =
      save ? FileDialogKind::Save : (file_options->directory ? FileDialogKind::Folder : FileDialogKind::Open);
  const bool multiple = file_options->multiple && !save;
  dialogs->choose_files(kind, *file_options, [responder, multiple](Result<std::vector<std::string>> paths) {
    // Cancelling is no failure: it arrives as an empty list and resolves with null.
    if (!paths) return responder.reject(paths.error());
    responder.resolve(file_dialog_answer(*paths, multiple));
  });
}

bool DialogPlugin::handle(const std::string& command, CommandCall& call) { return commands_.dispatch(command, call); }

std::vector<std::string> DialogPlugin::init_scripts() const { return {dialog_global_api_script()}; }

std::string dialog_global_api_script() { return page_script(page_scripts::dialog_js()); }

}  // namespace host::plugins
