// The dialog plugin: GTK's native file chooser (the desktop portal where there is one) and message boxes.
#include "plugins/dialog.hpp"

#include <gtk/gtk.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "host/invoke.hpp"
#include "src/page_scripts.hpp"

namespace host::plugins {

namespace fs = std::filesystem;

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

std::string extension_pattern(const std::string& extension) {
  if (extension == "*") return "*";
  std::string pattern = "*.";
  for (unsigned char c : extension) {
    if (std::isalpha(c)) {
      pattern += '[';
      pattern += static_cast<char>(std::tolower(c));
      pattern += static_cast<char>(std::toupper(c));
      pattern += ']';
    } else if (c == '*' || c == '?' || c == '[' || c == ']') {
      pattern += '[';
      pattern += static_cast<char>(c);
      pattern += ']';
    } else {
      pattern += static_cast<char>(c);
    }
  }
  return pattern;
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
// GTK side (event thread only)

namespace {

// The app's window to keep the dialog above: the active toplevel, else the first visible one.
GtkWindow* dialog_parent() {
  GList* list = gtk_window_list_toplevels();
  GtkWindow* chosen = nullptr;
  for (GList* l = list; l; l = l->next) {
    auto* w = GTK_WINDOW(l->data);
    if (gtk_window_get_window_type(w) != GTK_WINDOW_TOPLEVEL || !gtk_widget_get_visible(GTK_WIDGET(w))) continue;
    if (gtk_window_is_active(w)) {
      chosen = w;
      break;
    }
    if (!chosen) chosen = w;
  }
  g_list_free(list);
  return chosen;
}

struct PendingChooser {
  Responder responder;
  bool multiple = false;
};

void on_chooser_response(GtkNativeDialog* dialog, gint response, gpointer user) {
  auto* pending = static_cast<PendingChooser*>(user);
  Json answer = nullptr;
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    Json paths = Json::array();
    for (GSList* f = files; f; f = f->next) {
      if (f->data) paths.push_back(static_cast<const char*>(f->data));
    }
    g_slist_free_full(files, g_free);
    if (pending->multiple)
      answer = paths;
    else if (!paths.empty())
      answer = paths[0];
  }
  pending->responder.resolve(std::move(answer));
  delete pending;
  g_object_unref(dialog);
}

void show_file_chooser(const FileDialogOptions& o, bool save, Responder responder) {
  GtkFileChooserAction action = save ? GTK_FILE_CHOOSER_ACTION_SAVE
                                     : (o.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN);
  std::string title = o.title;
  if (title.empty()) title = save ? "Save File" : (o.directory ? "Open Folder" : "Open File");
  GtkFileChooserNative* native =
      gtk_file_chooser_native_new(title.c_str(), dialog_parent(), action, save ? "_Save" : "_Open", "_Cancel");
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  bool multiple = o.multiple && !save;
  gtk_file_chooser_set_select_multiple(chooser, multiple);
  if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);

  if (!o.directory) {
    for (const auto& f : o.filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.name.c_str());
      for (const auto& ext : f.extensions) gtk_file_filter_add_pattern(filter, extension_pattern(ext).c_str());
      gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
    }
  }

  if (!o.default_path.empty()) {
    std::error_code ec;
    fs::path p(o.default_path);
    if (fs::is_directory(p, ec)) {
      gtk_file_chooser_set_current_folder(chooser, p.c_str());
    } else {
      fs::path parent = p.parent_path();
      if (!parent.empty() && fs::is_directory(parent, ec)) gtk_file_chooser_set_current_folder(chooser, parent.c_str());
      if (save && p.has_filename())
        gtk_file_chooser_set_current_name(chooser, p.filename().c_str());
      else if (!save && fs::exists(p, ec))
        gtk_file_chooser_set_filename(chooser, p.c_str());
    }
  }

  auto* pending = new PendingChooser{std::move(responder), multiple};
  g_signal_connect(native, "response", G_CALLBACK(on_chooser_response), pending);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

void on_message_response(GtkDialog* dialog, gint response, gpointer user) {
  auto* pending = static_cast<std::pair<Responder, std::string>*>(user);
  const std::string& buttons = pending->second;
  bool accepted = response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES;
  std::string answer = buttons == "YesNo" ? (accepted ? "Yes" : "No")
                                          : (accepted || buttons == "Ok" ? "Ok" : "Cancel");
  pending->first.resolve(answer);
  delete pending;
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

void show_message(const MessageDialogOptions& o, Responder responder) {
  GtkMessageType type = o.kind == "error" ? GTK_MESSAGE_ERROR : (o.kind == "warning" ? GTK_MESSAGE_WARNING : GTK_MESSAGE_INFO);
  GtkWidget* dialog = gtk_message_dialog_new(dialog_parent(), GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE, "%s",
                                             o.message.c_str());
  if (!o.title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), o.title.c_str());
  auto label = [](const std::string& chosen, const char* fallback) { return chosen.empty() ? fallback : chosen.c_str(); };
  if (o.buttons == "YesNo") {
    gtk_dialog_add_button(GTK_DIALOG(dialog), label(o.cancel_label, "_No"), GTK_RESPONSE_NO);
    gtk_dialog_add_button(GTK_DIALOG(dialog), label(o.ok_label, "_Yes"), GTK_RESPONSE_YES);
  } else if (o.buttons == "OkCancel") {
    gtk_dialog_add_button(GTK_DIALOG(dialog), label(o.cancel_label, "_Cancel"), GTK_RESPONSE_CANCEL);
    gtk_dialog_add_button(GTK_DIALOG(dialog), label(o.ok_label, "_OK"), GTK_RESPONSE_OK);
  } else {
    gtk_dialog_add_button(GTK_DIALOG(dialog), label(o.ok_label, "_OK"), GTK_RESPONSE_OK);
  }
  auto* pending = new std::pair<Responder, std::string>(std::move(responder), o.buttons);
  g_signal_connect(dialog, "response", G_CALLBACK(on_message_response), pending);
  gtk_widget_show(dialog);
}

}  // namespace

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

// One dialog: options read from the payload, then a canned reply (test seam) or the desktop's dialog,
// which answers the call when the user closes it. Event thread (GTK).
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
  if (!gdk_display_get_default()) return call.responder.reject("No display is available to show a dialog on");
  if (message_options)
    show_message(*message_options, call.responder);
  else
    show_file_chooser(*file_options, command == "save", call.responder);
}

bool DialogPlugin::handle(const std::string& command, CommandCall& call) { return commands_.dispatch(command, call); }

std::vector<std::string> DialogPlugin::init_scripts() const { return {dialog_global_api_script()}; }

std::string dialog_global_api_script() { return page_script(page_scripts::dialog_js()); }

}  // namespace host::plugins
