/*
 * Speaks to the Quillan service over HTTP and holds, behind one mutex, the credential this run
 * acts with. Calls for a paired device build a request, pass it through one shared call that adds
 * the token and sorts the status codes, then read the JSON answer field by field. A 401 there
 * flags the stored session as revoked, so that later requests for the session are refused until it
 * is set again. Pairing calls run before a token exists and therefore bypass that shared call.
 * Uploads and downloads stream file bytes, and an upload is compared with a checksum computed
 * locally first.
 */
#include "organize/archive_client.hpp"

#include <sys/stat.h>

#include <openssl/evp.h>

#include <fstream>
#include <memory>
#include <mutex>

namespace organize::archive {

using sidecar::CommandError;
using sidecar::Json;

namespace {

// Guards both g_session and g_revoked, which must change together. It is not recursive, so no
// function that holds it may call another session function here.
std::mutex g_session_mu;
std::optional<Credential> g_session;
// Means something only while g_session holds a value; setting or clearing the session resets it.
bool g_revoked = false;

// Writes two lower-case digits per byte, high half first: the byte 0x3C becomes "3c".
std::string hex(const unsigned char* bytes, unsigned n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) out += {digits[bytes[i] >> 4], digits[bytes[i] & 15]};
  return out;
}

// The cast to unsigned char in the loop matters, because isxdigit is undefined for negative char
// values. Both letter cases pass.
bool is_sha256_hex(const std::string& s) {
  if (s.size() != 64) return false;
  for (unsigned char c : s)
    if (!std::isxdigit(c)) return false;
  return true;
}

std::string lower_ascii(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The service's own sentence from a failure body, else a fixed one for its status.
std::string failure_sentence(const HttpResponse& r) {
  // Parsing with exceptions off turns a body that is not JSON, such as a proxy's HTML page, into a
  // value that is not an object, so the status sentence is used instead.
  Json body = Json::parse(r.body, nullptr, false);
  if (body.is_object() && body.contains("message") && body["message"].is_string() && !body["message"].get<std::string>().empty()) {
    std::string m = body["message"].get<std::string>().substr(0, 300);
    return "Quillan answered: " + m;
  }
  return "Quillan answered with HTTP status " + std::to_string(r.status) + ".";
}

// The machine-readable code of a failure body, or an empty string when the body is not JSON or has
// no such text. Callers compare it with a known code, so empty simply matches none.
std::string error_code(const HttpResponse& r) {
  Json body = Json::parse(r.body, nullptr, false);
  if (body.is_object() && body.contains("error") && body["error"].is_string()) return body["error"].get<std::string>();
  return {};
}

// Accept is always pushed first; download_original relies on that position when it replaces the
// header.
HttpRequest request(const std::string& method, const std::string& url, const std::string* token) {
  HttpRequest q;
  q.method = method;
  q.url = url;
  q.headers.push_back("Accept: application/json");
  if (token) q.headers.push_back("Authorization: Bearer " + *token);
  return q;
}

// A POST of a JSON body (the token, when any, is added by the caller's device call).
HttpRequest json_post(const std::string& url, const Json& body) {
  HttpRequest q = request("POST", url, nullptr);
  q.headers.push_back("Content-Type: application/json");
  q.json_body = body.dump();
  return q;
}

// Turns a transport failure into the ServiceFailure that callers handle. A cancelled call is not
// marked transient, since the user stopped it and it should not be retried as an outage.
HttpResponse exchange(const HttpRequest& q) {
  try {
    return http_call(q);
  } catch (const NetworkError& e) {
    throw ServiceFailure{e.message, false, !e.cancelled, e.cancelled};
  }
}

// One call for the paired device: a 401 marks the session revoked; other failures become sentences.
HttpResponse device_call(const Credential& session, HttpRequest q, std::initializer_list<long> accepted) {
  // The request is taken by value, so the token is added to this copy and not to the caller's
  // request.
  q.headers.push_back("Authorization: Bearer " + session.token);
  HttpResponse r = exchange(q);
  if (r.status == 401) {
    // The token that was refused is passed along, so a late 401 for an earlier credential does not
    // revoke a session that has since replaced it.
    mark_revoked(session.token);
    throw ServiceFailure{kReconnectSentence, true, false};
  }
  for (long s : accepted)
    if (r.status == s) return r;
  // A status outside the accepted list is worth retrying only for a server-side error or rate
  // limiting: 503 and 429 are transient, 403 is not.
  throw ServiceFailure{failure_sentence(r), false, r.status >= 500 || r.status == 429};
}

// For answers that must be an object to be of use; an array, a bare value or invalid JSON throws,
// and is not transient.
Json parse_object(const HttpResponse& r) {
  Json body = Json::parse(r.body, nullptr, false);
  if (!body.is_object()) throw ServiceFailure{"Quillan sent an answer this app cannot read.", false, false};
  return body;
}

// A missing key and a value of another type both read as an empty string, so callers test for
// empty to find a required field that did not come.
std::string text_of(const Json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The address is parsed again for each call, so a Credential that was not built by
// credential_from_json still cannot send its token to an address the parser refuses.
std::string base_of(const Credential& session) {
  auto a = parse_service_address(session.server_url);
  if (!a) throw ServiceFailure{"The Quillan address is not allowed: use an https:// address.", false, false};
  return a->base;
}

// An album without an id cannot be addressed in later calls, so it throws; in list_albums one such
// entry fails the whole list. A missing title is passed on as empty.
Json album_json(const Json& a) {
  if (!a.is_object() || text_of(a, "id").empty()) throw ServiceFailure{"Quillan sent an album this app cannot read.", false, false};
  return {{"id", text_of(a, "id")}, {"title", text_of(a, "title")}};
}

}  // namespace

Json credential_json(const Credential& c) {
  return {{"serverUrl", c.server_url}, {"token", c.token}, {"deviceId", c.device_id ? Json(*c.device_id) : Json()}};
}

Credential credential_from_json(const Json& value) {
  if (!value.is_object()) throw CommandError{"Invalid payload: \"credential\" must be an object."};
  auto url = value.find("serverUrl");
  auto token = value.find("token");
  if (url == value.end() || !url->is_string()) throw CommandError{"Invalid payload: \"credential.serverUrl\" must be a text."};
  if (token == value.end() || !token->is_string()) throw CommandError{"Invalid payload: \"credential.token\" must be a text."};
  Credential c{url->get<std::string>(), token->get<std::string>(), std::nullopt};
  // The size is checked before the characters, so the loop below runs over at most 4096 bytes.
  if (c.token.empty() || c.token.size() > 4096) throw CommandError{"Invalid payload: \"credential.token\" must hold 1 to 4096 bytes."};
  // The token is put into an Authorization header line as it stands. The range 0x21 to 0x7E leaves
  // out spaces, line breaks and other control bytes, which could split or alter that header.
  for (unsigned char ch : c.token)
    if (ch < 0x21 || ch > 0x7E) throw CommandError{"Invalid payload: \"credential.token\" must be printable ASCII."};
  if (!parse_service_address(c.server_url))
    throw CommandError{"The saved Quillan address is not allowed: it must be an https:// address (http:// only for this computer)."};
  // The device id is optional: null, absent or of another type leaves it unset without an error,
  // which also accepts the null that credential_json writes.
  if (auto d = value.find("deviceId"); d != value.end() && d->is_string()) c.device_id = d->get<std::string>();
  return c;
}

void set_session(const Credential& credential) {
  std::lock_guard lock(g_session_mu);
  g_session = credential;
  g_revoked = false;
}

void clear_session() {
  std::lock_guard lock(g_session_mu);
  g_session.reset();
  g_revoked = false;
}

// Returns a copy made under the lock, so the caller can use it during a long network call while
// another thread replaces or clears the session.
std::optional<Credential> session() {
  std::lock_guard lock(g_session_mu);
  return g_session;
}

bool session_revoked() {
  std::lock_guard lock(g_session_mu);
  return g_session && g_revoked;
}

// The missing session is tested first, because the two cases tell the user different things. The
// copy returned stays usable after the lock is released, but it does not notice a later
// revocation.
Credential require_session() {
  std::lock_guard lock(g_session_mu);
  if (!g_session) throw CommandError{kNotConnectedSentence};
  if (g_revoked) throw CommandError{kReconnectSentence};
  return *g_session;
}

void mark_revoked(const std::string& token) {
  std::lock_guard lock(g_session_mu);
  if (g_session && g_session->token == token) g_revoked = true;
}

// Comparing the host with the service's own keeps an answer from sending the user's browser to
// another site. The scheme is tested separately because parse_service_address also allows http for
// this computer.
std::optional<std::string> checked_verify_url(const ServiceAddress& service, const std::string& url) {
  auto a = parse_service_address(url);
  if (!a || a->scheme != "https" || a->host != service.host) return std::nullopt;
  return url;
}

PairingTicket request_pairing(const ServiceAddress& service, const std::string& device_name) {
  HttpRequest q = json_post(service.base + "/v1/pairings", Json{{"deviceName", device_name}});
  HttpResponse r = exchange(q);
  if (r.status != 201 && r.status != 200) throw ServiceFailure{failure_sentence(r), false, r.status >= 500};
  Json body = parse_object(r);
  PairingTicket t;
  t.device_code = text_of(body, "deviceCode");
  t.user_code = text_of(body, "userCode");
  // Both codes are required: one to poll with, the other to show to the user. The limit of 64
  // bytes keeps an oversized answer out of the display.
  if (t.device_code.empty() || t.user_code.empty() || t.user_code.size() > 64)
    throw ServiceFailure{"Quillan sent a pairing this app cannot read.", false, false};
  // A refused or missing address does not fail the pairing; it leaves the field empty and the
  // codes remain usable.
  t.verify_url = checked_verify_url(service, text_of(body, "verifyUrl")).value_or("");
  if (auto e = body.find("expiresAt"); e != body.end() && e->is_number_integer()) t.expires_at = e->get<std::int64_t>();
  return t;
}

PairingAnswer poll_pairing(const ServiceAddress& service, const std::string& device_code) {
  HttpRequest q = json_post(service.base + "/v1/pairings/poll", Json{{"deviceCode", device_code}});
  HttpResponse r = exchange(q);
  PairingAnswer a;
  // 410 and 404 are outcomes of the pairing and not failures, so they come back as states and are
  // tested before the general status check throws.
  if (r.status == 410) {
    a.state = PairingAnswer::State::Expired;
    return a;
  }
  if (r.status == 404) {
    a.state = PairingAnswer::State::Unknown;
    return a;
  }
  if (r.status != 200) throw ServiceFailure{failure_sentence(r), false, r.status >= 500 || r.status == 429};
  Json body = parse_object(r);
  std::string status = text_of(body, "status");
  // The answer starts out as Pending, so it can be returned unchanged here.
  if (status == "pending") return a;
  if (status != "approved") throw ServiceFailure{"Quillan sent a pairing state this app cannot read.", false, false};
  a.state = PairingAnswer::State::Approved;
  a.token = text_of(body, "token");
  if (a.token.empty() || a.token.size() > 4096) throw ServiceFailure{"Quillan approved the pairing without a usable token.", false, false};
  if (auto d = body.find("deviceId"); d != body.end() && d->is_string()) a.device_id = d->get<std::string>();
  return a;
}

// The status is ignored, so a pairing the service no longer has counts as cancelled too. Only a
// failure to reach the service throws.
void cancel_pairing(const ServiceAddress& service, const std::string& device_code) {
  HttpRequest q = json_post(service.base + "/v1/pairings/cancel", Json{{"deviceCode", device_code}});
  exchange(q);
}

Json get_account(const Credential& session) {
  // A revoked device never gets past this call, because the 401 throws; that is why the fields
  // below can state connected and not revoked as constants.
  Json body = parse_object(device_call(session, request("GET", base_of(session) + "/v1/account", nullptr), {200}));
  Json account = {{"connected", true}, {"revoked", false}, {"serverUrl", session.server_url}};
  if (std::string email = text_of(body, "email"); !email.empty()) account["email"] = email;
  return account;
}

void revoke_device(const Credential& session) {
  device_call(session, request("DELETE", base_of(session) + "/v1/devices/current", nullptr), {200, 204});
}

Json list_albums(const Credential& session) {
  Json body = parse_object(device_call(session, request("GET", base_of(session) + "/v1/albums", nullptr), {200}));
  Json albums = Json::array();
  if (auto a = body.find("albums"); a != body.end() && a->is_array())
    for (const auto& album : *a) albums.push_back(album_json(album));
  return {{"albums", albums}};
}

Json create_album(const Credential& session, const std::string& title) {
  HttpRequest q = json_post(base_of(session) + "/v1/albums", Json{{"title", title}});
  return album_json(parse_object(device_call(session, q, {200, 201})));
}

// Unlike the album list, entries without an id are skipped and the rest kept. An answer without
// the array gives an empty list, and a missing or negative size stays 0.
std::vector<Original> list_originals(const Credential& session, const std::string& album_id) {
  HttpRequest q = request("GET", base_of(session) + "/v1/albums/" + percent_encode(album_id) + "/originals", nullptr);
  Json body = parse_object(device_call(session, q, {200}));
  std::vector<Original> out;
  auto list = body.find("originals");
  if (list == body.end() || !list->is_array()) return out;
  for (const auto& o : *list) {
    if (!o.is_object() || text_of(o, "id").empty()) continue;
    // The checksum is lowered so that it compares equal to what file_sha256 produces.
    Original item{text_of(o, "id"), text_of(o, "name"), text_of(o, "folderPath"), lower_ascii(text_of(o, "sha256")),
                  text_of(o, "status"), text_of(o, "storage"), 0};
    if (auto s = o.find("sizeBytes"); s != o.end() && s->is_number_unsigned()) item.size = s->get<std::uint64_t>();
    out.push_back(std::move(item));
  }
  return out;
}

std::optional<std::int64_t> download_original(const Credential& session, const std::string& original_id, std::uint64_t offset,
                                              const std::function<void(bool whole_file)>& on_start,
                                              const std::function<bool(const char*, std::size_t)>& sink,
                                              const sidecar::CancelToken* cancel, std::chrono::seconds time_limit) {
  HttpRequest q = request("GET", base_of(session) + "/v1/originals/" + percent_encode(original_id) + "/content", nullptr);
  q.headers[0] = "Accept: application/octet-stream";
  // An open-ended range asks for the rest of the file: with 1048576 bytes already held, the header
  // is "bytes=1048576-". At offset 0 no range is sent.
  if (offset > 0) q.headers.push_back("Range: bytes=" + std::to_string(offset) + "-");
  q.sink = sink;
  // Only 206 means the service honoured the range. A 200 to a resumed download carries the file
  // from byte 0, so the receiver must discard what it holds and not append.
  q.on_start = [&](long status) { on_start(status != 206); };
  q.cancel = cancel;
  q.time_limit = time_limit;
  // 409 is accepted here so that its body can be examined below: deep storage is a wait, while
  // another conflict is a transient failure.
  HttpResponse r = device_call(session, q, {200, 206, 409});
  if (r.status != 409) return std::nullopt;
  if (error_code(r) != "in_deep_storage") throw ServiceFailure{failure_sentence(r), false, true};
  Json body = Json::parse(r.body, nullptr, false);
  // One minute, used when the service names no delay of its own.
  std::int64_t wait = 60000;
  if (body.is_object() && body.contains("retryAfterMs") && body["retryAfterMs"].is_number_integer()) wait = body["retryAfterMs"].get<std::int64_t>();
  return wait;
}

// Cancelling also gives nullopt, so a caller that passes a token must ask it to tell a stop from
// an unreadable file.
std::optional<std::string> file_sha256(const std::filesystem::path& file, const sidecar::CancelToken* cancel) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> sha(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr);
  std::vector<char> buffer(1 << 20);
  while (in) {
    if (cancel && cancel->cancelled()) return std::nullopt;
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    // The last read usually comes up short and sets the fail state while still delivering bytes,
    // so gcount decides what is hashed. A file of 1.5 MiB is hashed as 1048576 and then 524288
    // bytes; an empty one adds nothing.
    if (in.gcount() > 0) EVP_DigestUpdate(sha.get(), buffer.data(), static_cast<std::size_t>(in.gcount()));
  }
  // Reaching the end sets the fail bit as well, so only bad() tells a real read error from a
  // normal finish.
  if (in.bad()) return std::nullopt;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(sha.get(), digest, &len);
  return hex(digest, len);
}

UploadReceipt upload_to_album(const Credential& session, const std::string& album_id, const std::filesystem::path& file,
                              const std::string& name, const std::string& folder_path, std::int64_t modified_ms,
                              const sidecar::CancelToken* cancel) {
  // Taken before hashing, so that the comparison after the upload covers both passes over the
  // file: the one that computes the checksum and the one that sends it.
  struct stat before{};
  if (::stat(file.c_str(), &before) != 0 || !S_ISREG(before.st_mode)) throw ServiceFailure{"The file " + file.string() + " could not be read.", false, false};
  auto sum = file_sha256(file, cancel);
  if (!sum) throw ServiceFailure{cancel && cancel->cancelled() ? "Stopped." : "The file " + file.string() + " could not be read.", false, false, cancel && cancel->cancelled()};
  HttpRequest q = request("POST", base_of(session) + "/v1/albums/" + percent_encode(album_id) + "/originals", nullptr);
  q.headers.push_back("Content-Type: application/octet-stream");
  // Name and folder are percent-encoded because a header line cannot carry line breaks or
  // arbitrary bytes that a file name may hold.
  q.headers.push_back("X-Quillan-Name: " + percent_encode(name));
  q.headers.push_back("X-Quillan-Folder: " + percent_encode(folder_path));
  q.headers.push_back("X-Quillan-Modified: " + std::to_string(modified_ms));
  q.headers.push_back("X-Quillan-Sha256: " + *sum);
  q.file_body = file.string();
  q.file_size = static_cast<std::uint64_t>(before.st_size);
  q.cancel = cancel;
  // 422 is let through to get its own sentence and to be marked transient; as an unaccepted status
  // it would not be.
  HttpResponse r = device_call(session, q, {200, 201, 422});
  if (r.status == 422) throw ServiceFailure{"Quillan received other bytes than were read from " + file.string() + "; it was not counted.", false, true};
  struct stat after{};
  // Size and modification time to the nanosecond must match the first stat. A file edited,
  // replaced or removed meanwhile is reported as transient, since a new attempt reads it afresh.
  if (::stat(file.c_str(), &after) != 0 || after.st_size != before.st_size || after.st_mtim.tv_sec != before.st_mtim.tv_sec ||
      after.st_mtim.tv_nsec != before.st_mtim.tv_nsec)
    throw ServiceFailure{"The file " + file.string() + " changed while it was sent; it was not counted.", false, true};
  Json body = parse_object(r);
  UploadReceipt receipt{text_of(body, "id"), 0, lower_ascii(text_of(body, "sha256"))};
  if (auto s = body.find("sizeBytes"); s != body.end() && s->is_number_unsigned()) receipt.size = s->get<std::uint64_t>();
  // The receipt must repeat the local checksum and size. A size missing from the answer stays 0
  // and so fails for any file that is not empty.
  if (receipt.id.empty() || !is_sha256_hex(receipt.sha256) || receipt.sha256 != *sum || receipt.size != q.file_size)
    throw ServiceFailure{"Quillan did not confirm the size and checksum of " + file.string() + "; it was not counted.", false, true};
  return receipt;
}

}  // namespace organize::archive
