/*
 * Maps the engine's named commands onto the service client and the pull store, and keeps the one
 * open pairing between calls. A pairing begins with a start command, is then polled, and ends on
 * approval, expiry, refusal or cancel. Approval and a credential handed in by the caller lead to
 * the same three steps: set the session, open the pull store, resume unfinished pulls. The album
 * commands then work from that session, and a service failure reaches the caller as a CommandError
 * unless the command has its own answer for it.
 */
#include "organize/archive_commands.hpp"

#include <unistd.h>

#include <chrono>
#include <mutex>
#include <optional>

#include "host/text.hpp"
#include "organize/archive_client.hpp"
#include "organize/archive_pulls.hpp"

namespace organize::archive {

using sidecar::CommandContext;
using sidecar::CommandError;
using sidecar::Json;

namespace {

// The pairing this computer waits on; its device code is the secret it polls with.
struct OpenPairing {
  ServiceAddress service;
  PairingTicket ticket;
};
// Held just to copy, swap or store the pairing, not during a service call, so a slow answer does
// not block a cancel.
std::mutex g_pairing_mu;
std::optional<OpenPairing> g_pairing;

// Wall-clock time since the epoch, because it is compared with the ticket's expires_at; a steady
// clock would have another zero point.
std::int64_t ticket_clock_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string device_name() {
  char host[256] = {0};
  // One byte is held back so that a host name cut at 255 bytes still ends in a zero.
  if (::gethostname(host, sizeof host - 1) != 0 || !host[0]) return "Vorn Suite";
  return std::string("Vorn Suite on ") + host;
}

// What the caller may show of a pairing: the device code stays out, and verifyUrl appears only if
// the service sent one.
Json pairing_json(const OpenPairing& p, bool retrying) {
  Json pairing = {{"status", "pending"}, {"userCode", p.ticket.user_code}, {"retrying", retrying}, {"serverUrl", p.service.base}};
  if (!p.ticket.verify_url.empty()) pairing["verifyUrl"] = p.ticket.verify_url;
  return pairing;
}

std::optional<OpenPairing> take_pairing() {
  std::lock_guard lock(g_pairing_mu);
  // Moving from an optional leaves it engaged with a moved-from value, so the reset is what marks
  // the pairing as gone.
  auto p = std::move(g_pairing);
  g_pairing.reset();
  return p;
}

// A service call whose failure is answered with its sentence.
template <typename F>
auto answer(F&& call) -> decltype(call()) {
  // Only ServiceFailure is translated; a CommandError from inside the call passes through
  // unchanged.
  try {
    return call();
  } catch (const ServiceFailure& f) {
    throw CommandError{f.message};
  }
}

Json start_pairing(const Json& payload) {
  std::string typed = host::trim_ascii(sidecar::Payload(payload).text("serverUrl"));
  auto service = parse_service_address(typed);
  if (!service)
    throw CommandError{"Enter the Quillan address as an https:// address (http:// is accepted only for a service on this computer)."};
  // The earlier pairing is dropped before the new one is requested, so if that request fails, none
  // is open. A failed cancel is ignored because the new pairing does not depend on it.
  if (auto old = take_pairing()) {
    try {
      cancel_pairing(old->service, old->ticket.device_code);
    } catch (const ServiceFailure&) {
    }
  }
  OpenPairing opened{*service, answer([&] { return request_pairing(*service, device_name()); })};
  std::lock_guard lock(g_pairing_mu);
  g_pairing = opened;
  return pairing_json(opened, false);
}

Json poll(const Json&) {
  std::optional<OpenPairing> p;
  {
    std::lock_guard lock(g_pairing_mu);
    // Works on a copy, so the lock is free while the service is asked.
    p = g_pairing;
  }
  if (!p) return {{"status", "idle"}};
  // An expires_at of 0 or less means no local deadline; the service alone then decides when the
  // pairing ends.
  if (p->ticket.expires_at > 0 && ticket_clock_ms() >= p->ticket.expires_at) {
    take_pairing();
    return {{"status", "expired"}};
  }
  PairingAnswer a;
  try {
    a = poll_pairing(p->service, p->ticket.device_code);
  } catch (const ServiceFailure& f) {
    if (f.transient) return pairing_json(*p, true);  // asked again at the next poll
    take_pairing();
    throw CommandError{f.message};
  }
  switch (a.state) {
    case PairingAnswer::State::Pending:
      return pairing_json(*p, false);
    case PairingAnswer::State::Expired:
    // A code the service does not know is reported like an expired one: in both cases the user has
    // to start again.
    case PairingAnswer::State::Unknown:
      take_pairing();
      return {{"status", "expired"}};
    case PairingAnswer::State::Approved:
      break;
  }
  // Once approved, the pairing is closed, so a further poll answers "idle".
  take_pairing();
  Credential credential{p->service.base, a.token, a.device_id};
  // The order matters: pull runners read the session on each turn and stop for attention without
  // one, and resuming does nothing while the store is closed.
  set_session(credential);
  open_pull_store();
  resume_unfinished_pulls(credential);
  return {{"status", "approved"}, {"credential", credential_json(credential)}};
}

Json cancel(const Json&) {
  auto p = take_pairing();
  if (p) {
    try {
      cancel_pairing(p->service, p->ticket.device_code);
    } catch (const ServiceFailure&) {
      // The code lapses at the service by itself.
    }
  }
  // Tells whether a pairing was open here, even if the service could not be told.
  return {{"cancelled", p.has_value()}};
}

Json set_session_command(const Json& payload) {
  sidecar::Payload p(payload);
  Credential credential = credential_from_json(p.raw("credential"));
  set_session(credential);
  open_pull_store();
  resume_unfinished_pulls(credential);
  return {{"serverUrl", credential.server_url}};
}

Json account(const Json&) {
  auto s = session();
  if (!s) return {{"connected", false}, {"revoked", false}};
  Json gone = {{"connected", false}, {"revoked", true}, {"serverUrl", s->server_url}};
  // A session already known to be revoked is answered without asking the service again.
  if (session_revoked()) return gone;
  try {
    return get_account(*s);
  } catch (const ServiceFailure& f) {
    if (f.revoked) return gone;
    throw CommandError{f.message};
  }
}

Json disconnect(const Json&) {
  auto s = session();
  bool revoked = false;
  if (s) {
    try {
      revoke_device(*s);
      revoked = true;
    } catch (const ServiceFailure& f) {
      revoked = f.revoked;  // the service already forgot this device
    }
  }
  // The local session goes even when the service could not be reached; "revoked" then stays false,
  // which tells the caller that the service may still list this device.
  clear_session();
  return {{"revoked", revoked}};
}

Json create_album_command(const Json& payload) {
  std::string title = host::trim_ascii(sidecar::Payload(payload).text("title"));
  std::size_t characters = 0;
  // Counts UTF-8 characters, not bytes, by skipping continuation bytes (10xxxxxx): "é" is C3 A9
  // and counts as 1.
  for (unsigned char c : title) characters += (c & 0xC0) != 0x80;
  if (title.empty() || characters > 200) throw CommandError{"Invalid payload: \"title\" must be a name of 1 to 200 characters."};
  Credential s = require_session();
  return answer([&] { return create_album(s, title); });
}

Json originals(const Json& payload) {
  std::string album = sidecar::Payload(payload).text("collectionId");
  Credential s = require_session();
  Json list = Json::array();
  for (const auto& o : answer([&] { return list_originals(s, album); }))
    list.push_back({{"id", o.id}, {"name", o.name}, {"folderPath", o.folder_path}, {"sizeBytes", o.size}, {"status", o.status}});
  return {{"originals", list}};
}

std::string pull_id(const Json& payload) { return sidecar::Payload(payload).text("id"); }

}  // namespace

void register_archive_commands(const AddCommand& add) {
  // Adapts handlers that need no CommandContext. The function pointer is captured by value because
  // the stored handler outlives this call; the lambdas below convert to it as they capture
  // nothing.
  auto simple = [&](const char* name, Json (*fn)(const Json&)) {
    add(name, [fn](const Json& p, CommandContext&) { return fn(p); });
  };
  simple("quillan_set_session", set_session_command);
  simple("quillan_start_pairing", start_pairing);
  simple("quillan_poll_pairing", poll);
  simple("quillan_cancel_pairing", cancel);
  simple("quillan_get_account", account);
  simple("quillan_disconnect", disconnect);
  simple("quillan_list_albums", [](const Json&) {
    Credential s = require_session();
    return answer([&] { return list_albums(s); });
  });
  simple("quillan_create_album", create_album_command);
  simple("quillan_list_originals", originals);
  simple("quillan_start_pull", [](const Json& p) {
    // Pull commands may arrive before a session is set, so each opens the store itself; opening it
    // again returns at once.
    open_pull_store();
    return start_pull(p);
  });
  simple("quillan_get_pull", [](const Json& p) {
    open_pull_store();
    return get_pull(pull_id(p));
  });
  simple("quillan_pause_pull", [](const Json& p) {
    open_pull_store();
    return pause_pull(pull_id(p));
  });
  simple("quillan_resume_pull", [](const Json& p) {
    open_pull_store();
    return resume_pull(pull_id(p));
  });
}

}  // namespace organize::archive
