// The command bridge: one checkpoint for every page call (invoke key, admission, routing, answer).
#include "bridge.hpp"

#include <openssl/crypto.h>

#include <array>
#include <exception>
#include <cstdio>

#include "host/acl.hpp"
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
  Json msg = Json::parse(message, nullptr, false);
  if (msg.is_discarded() || !msg.is_object()) {
    std::fprintf(stderr, "vorn-suite-shell: dropped a malformed bridge message\n");
    return;
  }
  auto key_it = msg.find("key");
  const std::string& expected = app.invoke_key_;
  const bool key_ok = key_it != msg.end() && key_it->is_string() &&
                      key_it->get_ref<const std::string&>().size() == expected.size() &&
                      CRYPTO_memcmp(key_it->get_ref<const std::string&>().data(), expected.data(), expected.size()) == 0;
  if (!key_ok) {
    std::string cmd = msg.contains("cmd") && msg["cmd"].is_string() ? printable(msg["cmd"].get<std::string>()) : "?";
    std::fprintf(stderr, "vorn-suite-shell: dropped a call of `%s` that did not carry this start's invoke key\n",
                 cmd.c_str());
    return;
  }
  auto cmd_it = msg.find("cmd");
  auto cb_it = msg.find("callback");
  auto err_it = msg.find("error");
  if (cmd_it == msg.end() || !cmd_it->is_string() || cb_it == msg.end() || !cb_it->is_number_unsigned() ||
      err_it == msg.end() || !err_it->is_number_unsigned()) {
    std::fprintf(stderr, "vorn-suite-shell: dropped a bridge message without command or callbacks\n");
    return;
  }
  const std::string key = cmd_it->get<std::string>();
  const std::uint64_t ok_id = cb_it->get<std::uint64_t>();
  const std::uint64_t err_id = err_it->get<std::uint64_t>();

  App* app_ptr = &app;
  Responder responder([app_ptr, webview, ok_id, err_id](Outcome o) {
    if (o.ok) app_ptr->eval(webview, callback_script(ok_id, o.value));
    else app_ptr->eval(webview, callback_script(err_id, Json(o.error)));
  });

  CommandCall call;
  call.app = &app;
  call.window = webview;  // one web view per window, labelled like its window
  call.webview = webview;
  if (auto raw = msg.find("raw"); raw != msg.end() && raw->is_string()) {
    auto bytes = base64_decode(raw->get_ref<const std::string&>());
    if (!bytes) {
      responder.reject("invalid raw payload");
      return;
    }
    call.payload = std::vector<std::uint8_t>(bytes->begin(), bytes->end());
  } else if (auto p = msg.find("payload"); p != msg.end()) {
    call.payload = std::move(*p);
  } else {
    call.payload = Json::object();
  }
  call.responder = responder;

  auto admitted = admit_call(app.context_, key, call.window, call.webview, page_uri);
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
