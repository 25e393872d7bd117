// The dialog plugin: file choosers and message boxes, shown by the window host's back end.
#include "plugins/dialog.hpp"

#include <fstream>
#include <sstream>

#include "host/app.hpp"
#include "host/invoke.hpp"
#include "src/page_scripts.hpp"

namespace host::plugins {

namespace {

std::string invalid_arg(const std::string& key, const std::string& command, const std::string& why) {
  return "invalid args `" + key + "` for command `" + command + "`: " + why;
}

// The object that holds the options: the payload itself or its "options" member.
const Json* options_object(const Json& payload) {
  if (payload.is_object()) {
    auto it = payload.find("options");
    if (it != payload.end() && it->is_object()) return &*it;
    return &payload;
  }
  return nullptr;
}

template <class T>
Status read_optional(const Json& obj, const char* key, const std::string& command, T& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if constexpr (std::is_same_v<T, bool>) {
    if (!it->is_boolean()) return make_error(invalid_arg(key, command, "expected a boolean"));
  } else {
    if (!it->is_string()) return make_error(invalid_arg(key, command, "expected a string"));
  }
  out = it->get<T>();
  return {};
}

}  // namespace

Result<FileDialogOptions> parse_file_dialog_options(const Json& payload, const std::string& command) {
  FileDialogOptions o;
  if (payload.is_null()) return o;
  const Json* obj = options_object(payload);
  if (!obj) return make_error(invalid_arg("options", command, "expected an object"));
  for (auto s : {read_optional(*obj, "title", command, o.title), read_optional(*obj, "multiple", command, o.multiple),
                 read_optional(*obj, "directory", command, o.directory),
                 read_optional(*obj, "defaultPath", command, o.default_path)})
    if (!s) return make_error(s.error());
  if (auto it = obj->find("filters"); it != obj->end() && !it->is_null()) {
    if (!it->is_array()) return make_error(invalid_arg("filters", command, "expected a list"));
    for (const auto& f : *it) {
      auto name = f.is_object() ? f.find("name") : f.end();
      auto exts = f.is_object() ? f.find("extensions") : f.end();
      if (!f.is_object() || name == f.end() || !name->is_string() || exts == f.end() || !exts->is_array())
        return make_error(invalid_arg("filters", command, "expected {name, extensions} objects"));
      FileFilter filter{name->get<std::string>(), {}};
      for (const auto& e : *exts) {
        if (!e.is_string()) return make_error(invalid_arg("filters", command, "an extension is not a string"));
        std::string ext = e.get<std::string>();
        if (ext.rfind("*.", 0) == 0) ext.erase(0, 2);
        if (!ext.empty() && ext[0] == '.') ext.erase(0, 1);
        if (!ext.empty()) filter.extensions.push_back(std::move(ext));
      }
      o.filters.push_back(std::move(filter));
    }
  }
  return o;
}

Result<MessageDialogOptions> parse_message_dialog_options(const Json& payload) {
  MessageDialogOptions o;
  const std::string command = "message";
  if (!payload.is_object()) return make_error(invalid_arg("message", command, "expected an object"));
  auto message = payload.find("message");
  if (message == payload.end() || !message->is_string())
    return make_error(invalid_arg("message", command, "expected a string"));
  o.message = message->get<std::string>();
  for (auto s : {read_optional(payload, "title", command, o.title), read_optional(payload, "kind", command, o.kind),
                 read_optional(payload, "buttons", command, o.buttons),
                 read_optional(payload, "okLabel", command, o.ok_label),
                 read_optional(payload, "cancelLabel", command, o.cancel_label)})
    if (!s) return make_error(s.error());
  if (o.kind != "info" && o.kind != "warning" && o.kind != "error")
    return make_error(invalid_arg("kind", command, "expected \"info\", \"warning\" or \"error\""));
  if (o.buttons != "Ok" && o.buttons != "OkCancel" && o.buttons != "YesNo")
    return make_error(invalid_arg("buttons", command, "expected \"Ok\", \"OkCancel\" or \"YesNo\""));
  return o;
}

// ---------------------------------------------------------------------------------------------
// The plugin

DialogPlugin::DialogPlugin(std::string canned_replies_file) : canned_file_(std::move(canned_replies_file)) {
  for (const char* command : {"open", "save", "message"})
    commands_.add_deferred(command, RunOn::EventThread,
                           [this, command](CommandCall& call, const Args&) { show(command, call); });
}

std::optional<Result<Json>> DialogPlugin::next_canned_reply() {
  std::lock_guard lock(mutex_);
  if (!canned_loaded_) {
    canned_loaded_ = true;
    const std::string& file = canned_file_;
    if (!file.empty()) {
      std::ifstream in(file, std::ios::binary);
      std::stringstream text;
      text << in.rdbuf();
      Json replies = Json::parse(text.str(), nullptr, false);
      if (!in || replies.is_discarded() || !replies.is_array())
        canned_error_ = std::string("the dialog replies file ") + file + " does not hold a JSON array";
      canned_.emplace();
      if (replies.is_array())
        for (auto& r : replies) canned_->push_back(std::move(r));
    }
  }
  if (!canned_) return std::nullopt;
  if (!canned_error_.empty()) return Result<Json>(make_error(canned_error_));
  if (canned_->empty()) return Result<Json>(Json(nullptr));
  Json next = std::move(canned_->front());
  canned_->pop_front();
  return Result<Json>(std::move(next));
}

Json file_dialog_answer(const std::vector<std::string>& paths, bool multiple) {
  if (paths.empty()) return nullptr;
  if (multiple) return paths;
  return paths.front();
}

// One dialog: options read from the payload, then a canned reply (test seam) or the back end's
// dialog, which answers the call when the user closes it. Event thread.
void DialogPlugin::show(const std::string& command, CommandCall& call) {
  const Json empty = Json::object();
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

  if (auto canned = next_canned_reply()) return settle(call.responder, std::move(*canned));
  Dialogs* dialogs = call.app ? call.app->dialogs() : nullptr;
  if (!dialogs) return call.responder.reject("No display is available to show a dialog on");
  Responder responder = call.responder;
  if (message_options) {
    dialogs->show_message(*message_options, [responder](Result<std::string> button) {
      if (!button) return responder.reject(button.error());
      responder.resolve(std::move(*button));
    });
    return;
  }
  const bool save = command == "save";
  const FileDialogKind kind =
      save ? FileDialogKind::Save : (file_options->directory ? FileDialogKind::Folder : FileDialogKind::Open);
  const bool multiple = file_options->multiple && !save;
  dialogs->choose_files(kind, *file_options, [responder, multiple](Result<std::vector<std::string>> paths) {
    if (!paths) return responder.reject(paths.error());
    responder.resolve(file_dialog_answer(*paths, multiple));
  });
}

bool DialogPlugin::handle(const std::string& command, CommandCall& call) { return commands_.dispatch(command, call); }

std::vector<std::string> DialogPlugin::init_scripts() const { return {dialog_global_api_script()}; }

std::string dialog_global_api_script() { return page_script(page_scripts::dialog_js()); }

}  // namespace host::plugins
