// Custom URI schemes on WebKitGTK: a request handed to our scheme handler, its answer (status,
// ordered headers, bytes or a stream read on demand) handed back to WebKit on the main thread.
#include "backend/gtk/gtk_schemes.hpp"

#include <functional>
#include <memory>

namespace host {

// ---- A GInputStream that reads from a BodyStream ----------------------------------------------------

struct HostBodyStream {
  // Must stay the first member: GObject treats a pointer to the instance as a pointer to its
  // parent, and the casts in read and finalize rely on the same address.
  GInputStream parent;
  // Owned through a raw pointer because GObject allocates the instance as plain memory and runs no
  // C++ constructor or destructor; finalize deletes it.
  std::shared_ptr<BodyStream>* body;
};
struct HostBodyStreamClass {
  GInputStreamClass parent_class;
};

// Generates host_body_stream_get_type and host_body_stream_parent_class, and expects the init and
// class_init functions under exactly these prefixed names.
G_DEFINE_TYPE(HostBodyStream, host_body_stream, G_TYPE_INPUT_STREAM)

static gssize host_body_stream_read(GInputStream* stream, void* buffer, gsize count, GCancellable*, GError** error) {
  auto* self = reinterpret_cast<HostBodyStream*>(stream);
  // A short read is fine, and 0 tells GIO the body has ended; only a negative count becomes an
  // error, which must come with `error` set.
  long long n = (*self->body)->read(static_cast<std::uint8_t*>(buffer), count);
  if (n < 0) {
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_FAILED, "body stream read failed");
    return -1;
  }
  return static_cast<gssize>(n);
}

// Closing releases nothing; the body stays held until the last reference to the stream goes and
// finalize runs.
static gboolean host_body_stream_close(GInputStream*, GCancellable*, GError**) { return TRUE; }

static void host_body_stream_finalize(GObject* obj) {
  auto* self = reinterpret_cast<HostBodyStream*>(obj);
  // Gives up this stream's share of the body only; null, as init leaves it, is harmless here.
  delete self->body;
  // Chained up last, since the parent classes still have their own part of the instance to tear
  // down.
  G_OBJECT_CLASS(host_body_stream_parent_class)->finalize(obj);
}

static void host_body_stream_class_init(HostBodyStreamClass* klass) {
  // GInputStream's default asynchronous read calls read_fn on a worker thread, so the body may be
  // read off the main thread.
  G_INPUT_STREAM_CLASS(klass)->read_fn = host_body_stream_read;
  G_INPUT_STREAM_CLASS(klass)->close_fn = host_body_stream_close;
  G_OBJECT_CLASS(klass)->finalize = host_body_stream_finalize;
}

static void host_body_stream_init(HostBodyStream* self) { self->body = nullptr; }

static GInputStream* body_stream_input_new(std::shared_ptr<BodyStream> body) {
  auto* s = static_cast<HostBodyStream*>(g_object_new(host_body_stream_get_type(), nullptr));
  s->body = new std::shared_ptr<BodyStream>(std::move(body));
  return G_INPUT_STREAM(s);
}

// A response body for WebKit: our stream read on demand, or the bytes handed over.
GInputStream* make_input_stream(SchemeResponse& response, gint64& length) {
  // Leaves `length` untouched, so the caller's -1 (size unknown) stands for a streamed body.
  if (response.stream) return body_stream_input_new(response.stream);
  // Taken before the move below empties the vector; a 10-byte body gives 10, an empty one 0.
  length = static_cast<gint64>(response.body.size());
  // Moved to the heap so the bytes are not copied; the free function deletes the vector once the
  // last GBytes reference is gone.
  auto* copy = new std::vector<std::uint8_t>(std::move(response.body));
  GBytes* bytes = g_bytes_new_with_free_func(copy->data(), copy->size(),
                                             [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, copy);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  // The memory stream keeps its own reference, so the bytes live as long as it does.
  g_bytes_unref(bytes);
  return stream;
}

// Custom scheme requests: handed to our handler, answered from any thread.
void on_scheme_request(WebKitURISchemeRequest* request, gpointer user_data) {
  auto* handler = static_cast<SchemeHandler*>(user_data);
  SchemeRequest req;
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  req.method = method ? method : "GET";
  req.uri = webkit_uri_scheme_request_get_uri(request);
  // A header sent twice stays two entries, in the order the iterator gives them.
  if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
    SoupMessageHeadersIter it;
    soup_message_headers_iter_init(&it, headers);
    const char *name, *value;
    while (soup_message_headers_iter_next(&it, &name, &value)) req.headers.emplace_back(name, value);
  }
  // Held until the answer: WebKit's request objects belong to the main thread, answered there.
  auto held = std::make_shared<GObjectPtr<WebKitURISchemeRequest>>(retain(request));
  (*handler)(std::move(req), [held](SchemeResponse response) {
    // Mutable because building the stream moves the body out of the captured response, so it can
    // run only once.
    auto finish = [held, response = std::move(response)]() mutable {
      WebKitURISchemeRequest* request = held->get();
      gint64 length = -1;
      GObjectPtr<GInputStream> stream(make_input_stream(response, length));
      GObjectPtr<WebKitURISchemeResponse> r(webkit_uri_scheme_response_new(stream.get(), length));
      webkit_uri_scheme_response_set_status(r.get(), static_cast<guint>(response.status), nullptr);
      SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
      // Borrows from response.headers, which the closure keeps alive; with several Content-Type
      // headers the last one wins.
      const char* content_type = nullptr;
      for (const auto& [k, v] : response.headers) {
        soup_message_headers_append(h, k.c_str(), v.c_str());
        if (g_ascii_strcasecmp(k.c_str(), "Content-Type") == 0) content_type = v.c_str();
      }
      if (content_type) webkit_uri_scheme_response_set_content_type(r.get(), content_type);
      webkit_uri_scheme_response_set_http_headers(r.get(), h);  // takes ownership
      webkit_uri_scheme_request_finish_with_response(request, r.get());
    };
    if (on_gtk_main_thread()) {
      finish();
    } else {
      // std::function needs a copyable callable, which sharing the held request through a
      // shared_ptr allows; on the heap it outlives this call until the main loop runs it.
      auto* fn = new std::function<void()>(std::move(finish));
      g_main_context_invoke_full(
          nullptr, G_PRIORITY_DEFAULT,
          [](gpointer p) -> gboolean {
            (*static_cast<std::function<void()>*>(p))();
            // One run only; GLib then calls the destroy function, which frees the closure.
            return G_SOURCE_REMOVE;
          },
          fn, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
    }
  });
}

}  // namespace host
