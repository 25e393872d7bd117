// GTK's native file chooser (the desktop portal where there is one) and message boxes.
#include "backend/gtk/gtk_dialogs.hpp"

#include <gtk/gtk.h>

#include <cctype>
#include <filesystem>

#include "backend/gtk/gtk_object.hpp"

namespace host {

namespace fs = std::filesystem;

std::string extension_pattern(const std::string& extension) {
  // A lone star keeps its meaning of any file; through the loop it would become "*.[*]" and match
  // only names that end in a literal star.
  if (extension == "*") return "*";
  std::string pattern = "*.";
  // The bytes are read as unsigned because std::isalpha is undefined for negative values, which a
  // plain char can hold in UTF-8 text.
  for (unsigned char c : extension) {
    if (std::isalpha(c)) {
      pattern += '[';
      pattern += static_cast<char>(std::tolower(c));
      pattern += static_cast<char>(std::toupper(c));
      // Glob characters get a class of their own so that they match themselves: "c*" gives
      // "*.[cC][*]".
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

namespace {

constexpr const char* kNoDisplay = "No display is available to show a dialog on";

// The app's window to keep the dialog above: the active toplevel, else the first visible one.
GtkWindow* dialog_parent() {
  // The caller owns the list but not the windows in it, so only the list is freed below.
  GList* list = gtk_window_list_toplevels();
  GtkWindow* chosen = nullptr;
  for (GList* l = list; l; l = l->next) {
    auto* w = GTK_WINDOW(l->data);
    if (gtk_window_get_window_type(w) != GTK_WINDOW_TOPLEVEL || !gtk_widget_get_visible(GTK_WIDGET(w))) continue;
    if (gtk_window_is_active(w)) {
      chosen = w;
      break;
    }
    // The first visible window is only a fallback; the search goes on, since an active one may
    // follow. With neither, the result is null and the dialog has no parent.
    if (!chosen) chosen = w;
  }
  g_list_free(list);
  return chosen;
}

using ChooserDone = std::function<void(Result<std::vector<std::string>>)>;

// Ends what choose_files() started: `user` is the callback it put on the heap, called once and
// deleted here.
void on_chooser_response(GtkNativeDialog* dialog, gint response, gpointer user) {
  GObjectPtr<GtkNativeDialog> owned(dialog);  // the chooser's one reference, dropped once it has answered
  auto* done = static_cast<ChooserDone*>(user);
  std::vector<std::string> paths;
  // Any other response, such as Cancel or a closed dialog, leaves the list empty and is reported
  // as a success with no paths, not as an error.
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    for (GSList* f = files; f; f = f->next) {
      if (f->data) paths.emplace_back(static_cast<const char*>(f->data));
    }
    g_slist_free_full(files, g_free);
  }
  (*done)(std::move(paths));
  delete done;
}

using MessageDone = std::function<void(Result<std::string>)>;

// What the answer needs after show_message() has returned. The button set is kept because the
// response alone does not say which words the caller expects.
struct PendingMessage {
  MessageDone done;
  std::string buttons;
};

void on_message_response(GtkDialog* dialog, gint response, gpointer user) {
  auto* pending = static_cast<PendingMessage*>(user);
  const std::string& buttons = pending->buttons;
  bool accepted = response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES;
  // Closing the box without a button counts as not accepted: "YesNo" then answers "No" and
  // "OkCancel" answers "Cancel", but "Ok" still answers "Ok", as it offers no other choice.
  std::string answer = buttons == "YesNo" ? (accepted ? "Yes" : "No")
                                          : (accepted || buttons == "Ok" ? "Ok" : "Cancel");
  pending->done(std::move(answer));
  delete pending;
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

}  // namespace

// Returns as soon as the chooser is shown; the answer comes later from the event loop through
// on_chooser_response().
void GtkDialogs::choose_files(FileDialogKind kind, const FileDialogOptions& o, ChooserDone done) {
  if (!gdk_display_get_default()) return done(make_error(kNoDisplay));
  const bool save = kind == FileDialogKind::Save;
  const bool folder = kind == FileDialogKind::Folder;
  GtkFileChooserAction action = save ? GTK_FILE_CHOOSER_ACTION_SAVE
                                     : (folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN);
  std::string title = o.title;
  if (title.empty()) title = save ? "Save File" : (folder ? "Open Folder" : "Open File");
  // A native chooser is not a widget that GTK keeps alive, so this reference must last until the
  // response handler drops it.
  GtkFileChooserNative* native =
      gtk_file_chooser_native_new(title.c_str(), dialog_parent(), action, save ? "_Save" : "_Open", "_Cancel");
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  // GTK does not allow multiple selection in save mode, so the caller's wish is ignored there.
  gtk_file_chooser_set_select_multiple(chooser, o.multiple && !save);
  if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);

  if (!folder) {
    for (const auto& f : o.filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.name.c_str());
      for (const auto& ext : f.extensions) gtk_file_filter_add_pattern(filter, extension_pattern(ext).c_str());
      gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
    }
  }

  // A folder is opened as it is. For "/tmp/a.txt" the chooser starts in /tmp if that exists;
  // saving then proposes the name "a.txt", while opening selects the file only if it exists. The
  // error code keeps a failed lookup from throwing.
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

  g_signal_connect(native, "response", G_CALLBACK(on_chooser_response), new ChooserDone(std::move(done)));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

void GtkDialogs::show_message(const MessageDialogOptions& o, MessageDone done) {
  if (!gdk_display_get_default()) return done(make_error(kNoDisplay));
  GtkMessageType type = o.kind == "error" ? GTK_MESSAGE_ERROR : (o.kind == "warning" ? GTK_MESSAGE_WARNING : GTK_MESSAGE_INFO);
  // The text goes in as an argument of "%s", so a percent sign in it is not taken for a format.
  GtkWidget* dialog = gtk_message_dialog_new(dialog_parent(), GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE, "%s",
                                             o.message.c_str());
  if (!o.title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), o.title.c_str());
  // The returned pointer may point into the options, so it is good only while they live.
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
  // Freed by on_message_response(), which also destroys the dialog.
  auto* pending = new PendingMessage{std::move(done), o.buttons};
  g_signal_connect(dialog, "response", G_CALLBACK(on_message_response), pending);
  gtk_widget_show(dialog);
}

}  // namespace host
