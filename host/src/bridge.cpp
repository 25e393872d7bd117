// The command bridge: one checkpoint for every page call (invoke key, admission, routing, answer).
#include "bridge.hpp"
#include "bridge_message.hpp"

#include <openssl/crypto.h>

#include <array>
#include <exception>
#include <cstdio>

#include "host/acl.hpp"
#include "host/log.hpp"
#include "host/plugin.hpp"
#include "host/text.hpp"

namespace host {

namespace {

// Page text as it may appear in a report line: control characters escaped, length capped.
std::string printable(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (out.size() >= 120) {
      out += "...";
      break;
    }
    if (c < 0x20 || c == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

void Bridge::on_message(App& app, const std::string& webview, const std::string& message,
                        const std::string& page_uri) {
  auto msg = decode_bridge_message(message);
  if (!msg) {
    log::diagnostic(log::Level::Warn, "dropped a malformed bridge message");
    return;
  }
  const std::string& expected = app.invoke_key_;
  const bool key_ok = msg->key && msg->key->size() == expected.size() &&
                      CRYPTO_memcmp(msg->key->data(), expected.data(), expected.size()) == 0;
  if (!key_ok) {
    std::string cmd = msg->cmd ? printable(*msg->cmd) : "?";
    log::diagnostic(log::Level::Warn, "dropped a call of `" + cmd + "` that did not carry this start's invoke key");
    return;
  }
  if (!msg->cmd || !msg->callback || !msg->error) {
    log::diagnostic(log::Level::Warn, "dropped a bridge message without command or callbacks");
    return;
  }
  const std::string key = *msg->cmd;
  const std::uint64_t ok_id = *msg->callback;
  const std::uint64_t err_id = *msg->error;

  // The answer goes to the page load that asked: after a reload the page's callback ids start again,
  // and an old answer would settle an unrelated call of the new page. It reaches the app through its
  // link: an answer that comes after the app has ended (a reader thread of a child) is dropped.
  const std::uint64_t load = app.page_load(webview);
  Responder responder([link = app.link_, webview, load, ok_id, err_id](Outcome o) {
    App::with_app(link, [&](App& a) {
      if (a.page_load(webview) != load) return;
      if (!o.ok) a.eval_for_page(webview, load, callback_script(err_id, Json(o.error)));
      else if (o.file) a.send_file_answer(webview, load, ok_id, err_id, std::move(o.file));
      else if (o.value.is_binary())  // bytes reach the page as an ArrayBuffer, never as a list of numbers
        a.eval_for_page(webview, load, a.bytes_answer_script(webview, ok_id, err_id, std::move(o.value.get_binary())));
      else a.eval_for_page(webview, load, callback_script(ok_id, o.value));
    });
  });
  if (!msg->refusal.empty()) {
    responder.reject("Command " + key + " refused: " + msg->refusal);
    return;
  }

  CommandCall call;
  call.app = &app;
  call.window = webview;  // one web view per window, labelled like its window
  call.webview = webview;
  call.payload = std::move(msg->payload);
  call.responder = responder;

  auto admitted = admit_call(app.context_, *app.local_origins_, key, call.window, call.webview, page_uri);
  if (!admitted) {
    responder.reject(admitted.error());
    return;
  }
  call.grants = std::move(*admitted);

  // The exception barrier: a handler that throws fails its call; the event loop goes on.
  try {
    if (route(app, key, call)) return;
  } catch (const std::exception& e) {
    responder.reject("command " + key + " failed: " + e.what());
    return;
  } catch (...) {
    responder.reject("command " + key + " failed");
    return;
  }
  responder.reject("Command " + key + " not found");
}

bool Bridge::route(App& app, const std::string& key, CommandCall& call) {
  static constexpr std::string_view kPrefix = "plugin:";
  if (key.compare(0, kPrefix.size(), kPrefix) == 0) {
    auto bar = key.find('|', kPrefix.size());
    if (bar == std::string::npos) return false;
    Plugin* p = app.plugin(key.substr(kPrefix.size(), bar - kPrefix.size()));
    if (p == nullptr) return false;
    call.name = key.substr(bar + 1);
    return p->handle(call.name, call);
  }
  call.name = key;
  return app.command_handler_ && app.command_handler_(call);
}

}  // namespace host
