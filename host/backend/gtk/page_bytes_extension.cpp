// Loaded into the web view's own process: hands the page the bytes of a file the shell opened for it.
//
// A large byte answer (a whole-file read) would otherwise cross the loopback socket, the network
// process and the web process's resource loader in small pieces, which costs far more than reading
// the file. Instead the shell sends this page an open descriptor of the regular file it already
// checked; here the bytes are read straight into an ArrayBuffer of the page, off the page's thread,
// and the call's callback is run with it. Only the shell can send these messages (the page cannot),
// the descriptor is read once and closed, and an answer for a page load that has gone finds no
// callback of that id in the new page.
#include <gio/gunixfdlist.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit-web-extension.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "backend/gtk/page_bytes_message.hpp"
#include "host/file_handle.hpp"
#include "platform/linux/gobject_ptr.hpp"

namespace {

// One answer on its way: made on the page's thread, filled on a reading thread, delivered back on
// the page's thread.
struct Delivery {
  host::GObjectPtr<WebKitUserMessage> message;  // the shell's, answered when the page has its callback run
  host::GObjectPtr<JSCContext> context;
  host::GObjectPtr<JSCValue> buffer;  // the ArrayBuffer being filled (kept alive by this reference)
  std::uint8_t* data = nullptr;
  std::size_t size = 0;
  int fd = -1;
  double ok = 0, err = 0;
  std::string shown_path;
  // Set by the reading thread.
  std::size_t done = 0;
  std::vector<std::uint8_t> more;  // bytes past `size` when the file grew while it was read
  int error = 0;

  ~Delivery() {
    if (fd >= 0) ::close(fd);
  }
};

// The reading thread's work: the file as sized, then whatever it grew by.
void fill(Delivery& d) {
  if ((d.error = host::read_file_at(d.fd, d.data, d.size, 0, d.done)) != 0 || d.done < d.size) return;
  std::uint8_t piece[65536];
  for (;;) {
    std::size_t got = 0;
    if ((d.error = host::read_file_at(d.fd, piece, sizeof piece, d.size + d.more.size(), got)) != 0 || got == 0) return;
    d.more.insert(d.more.end(), piece, piece + got);
  }
}

JSCValue* internals(JSCContext* context) { return jsc_context_get_value(context, "__VORN_INTERNALS__"); }

void run_callback(JSCContext* context, double id, JSCValue* value) {
  host::GObjectPtr<JSCValue> bridge(internals(context));
  if (jsc_value_is_object(bridge.get())) {
    host::GObjectPtr<JSCValue> r(jsc_value_object_invoke_method(bridge.get(), "runCallback", G_TYPE_DOUBLE, id,
                                                                JSC_TYPE_VALUE, value, G_TYPE_NONE));
    if (JSCException* e = jsc_context_get_exception(context)) {
      g_warning("page bytes: the page's callback threw: %s", jsc_exception_get_message(e));
      jsc_context_clear_exception(context);
    }
  }
}

void fail(JSCContext* context, double err, const std::string& text) {
  host::GObjectPtr<JSCValue> message(jsc_value_new_string(context, text.c_str()));
  run_callback(context, err, message.get());
}

// Back on the page's thread: the bytes as read (cut to the file's end, or joined with what it grew
// by) go to the call's callback; a read error to its error callback.
gboolean deliver(gpointer p) {
  auto* d = static_cast<Delivery*>(p);
  JSCContext* context = d->context.get();
  host::GObjectPtr<JSCValue> result;
  if (d->error != 0) {
    fail(context, d->err, "failed to read file at path `" + d->shown_path + "`: " + std::strerror(d->error));
  } else if (d->done < d->size) {  // the file shrank: its bytes are the buffer's first part
    result.reset(jsc_value_object_invoke_method(d->buffer.get(), "slice", G_TYPE_DOUBLE, 0.0, G_TYPE_DOUBLE,
                                                static_cast<double>(d->done), G_TYPE_NONE));
  } else if (!d->more.empty()) {
    host::GObjectPtr<JSCValue> ctor(jsc_context_get_value(context, "ArrayBuffer"));
    result.reset(jsc_value_constructor_call(ctor.get(), G_TYPE_DOUBLE, static_cast<double>(d->size + d->more.size()),
                                            G_TYPE_NONE));
    gsize len = 0;
    auto* to = static_cast<std::uint8_t*>(result && jsc_value_is_array_buffer(result.get())
                                              ? jsc_value_array_buffer_get_data(result.get(), &len)
                                              : nullptr);
    if (to && len == d->size + d->more.size()) {
      std::memcpy(to, d->data, d->size);
      std::memcpy(to + d->size, d->more.data(), d->more.size());
    } else {
      result.reset();
      jsc_context_clear_exception(context);
      fail(context, d->err, "not enough memory to read file at path `" + d->shown_path + "`");
    }
  } else {
    result = host::retain(d->buffer.get());
  }
  if (result) run_callback(context, d->ok, result.get());
  webkit_user_message_send_reply(d->message.get(), webkit_user_message_new(host::page_bytes::kDelivered, nullptr));
  delete d;
  return G_SOURCE_REMOVE;
}

gboolean on_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
  if (g_strcmp0(webkit_user_message_get_name(message), host::page_bytes::kMessage) != 0) return FALSE;
  GVariant* params = webkit_user_message_get_parameters(message);
  GUnixFDList* fds = webkit_user_message_get_fd_list(message);
  if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE(host::page_bytes::kParameters)) || !fds ||
      g_unix_fd_list_get_length(fds) != 1)
    return FALSE;  // the shell reads the file itself
  auto* d = new Delivery;
  d->message = host::retain(message);
  const char* shown = nullptr;
  g_variant_get(params, host::page_bytes::kParameters, &d->ok, &d->err, &shown);
  d->shown_path = shown ? shown : "";
  d->fd = g_unix_fd_list_get(fds, 0, nullptr);  // our own duplicate

  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  WebKitFrame* frame = webkit_web_page_get_main_frame(page);
  d->context.reset(frame ? webkit_frame_get_js_context(frame) : nullptr);
  G_GNUC_END_IGNORE_DEPRECATIONS
  struct stat st {};
  if (!d->context || d->fd < 0 || ::fstat(d->fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    delete d;
    return FALSE;
  }
  host::GObjectPtr<JSCValue> ctor(jsc_context_get_value(d->context.get(), "ArrayBuffer"));
  d->buffer.reset(
      jsc_value_constructor_call(ctor.get(), G_TYPE_DOUBLE, static_cast<double>(st.st_size), G_TYPE_NONE));
  gsize len = 0;
  if (d->buffer && jsc_value_is_array_buffer(d->buffer.get()))
    d->data = static_cast<std::uint8_t*>(jsc_value_array_buffer_get_data(d->buffer.get(), &len));
  if (!d->data && st.st_size > 0) {  // too large for the page (a RangeError)
    jsc_context_clear_exception(d->context.get());
    fail(d->context.get(), d->err, "not enough memory to read file at path `" + d->shown_path + "`");
    webkit_user_message_send_reply(d->message.get(), webkit_user_message_new(host::page_bytes::kDelivered, nullptr));
    delete d;
    return TRUE;
  }
  d->size = len;
  // The ArrayBuffer is not yet seen by any script, so nothing but this thread touches its bytes.
  try {
    std::thread([d] {
      fill(*d);
      g_main_context_invoke(nullptr, deliver, d);
    }).detach();
  } catch (...) {
    fill(*d);
    deliver(d);
  }
  return TRUE;
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "user-message-received", G_CALLBACK(on_message), nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
}
