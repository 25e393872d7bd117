// The cloud archive client: the paired-device session this run acts for, and the service's calls
// (pairing, account, albums, stored originals, uploads and downloads). The token is held in memory
// only; it is never written to a file or a log line (the shell's credential store keeps it).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/protocol.hpp"
#include "organize/archive_http.hpp"

namespace organize::archive {

inline constexpr const char* kReconnectSentence = "This computer was disconnected from Quillan. Connect it again to continue.";
inline constexpr const char* kNotConnectedSentence = "This computer is not connected to Quillan. Connect it first.";

// The paired device, as the shell's credential store keeps it.
struct Credential {
  std::string server_url;
  std::string token;
  std::optional<std::string> device_id;
};
// {serverUrl, token, deviceId (null when none)}.
sidecar::Json credential_json(const Credential& credential);
// Reads and checks a credential: a token of 1 to 4096 bytes and an address that `parse_service_address`
// allows. Throws CommandError with a sentence that never holds the token.
Credential credential_from_json(const sidecar::Json& value);

// A failure of the service or of the way to it, as a sentence for the user.
struct ServiceFailure {
  std::string message;
  bool revoked = false;    // the service no longer knows this device
  bool transient = false;  // no answer, or the service failed on its side: worth trying again later
  bool cancelled = false;
};

// --- the session of this run -------------------------------------------------------------------------

// Replaces the session; a revoked mark goes with the old one.
void set_session(const Credential& credential);
void clear_session();
std::optional<Credential> session();
// Whether the session's token was refused by the service.
bool session_revoked();
// The session to act for; throws CommandError (not connected, or the reconnect sentence).
Credential require_session();
// Marks the session revoked when it still holds `token`.
void mark_revoked(const std::string& token);

// --- pairing -----------------------------------------------------------------------------------------

struct PairingTicket {
  std::string device_code;  // the secret this computer polls with
  std::string user_code;
  std::string verify_url;   // empty when the service's address was not acceptable
  std::int64_t expires_at = 0;
};
PairingTicket request_pairing(const ServiceAddress& service, const std::string& device_name);

struct PairingAnswer {
  enum class State { Pending, Approved, Expired, Unknown } state = State::Pending;
  std::string token;
  std::optional<std::string> device_id;
};
PairingAnswer poll_pairing(const ServiceAddress& service, const std::string& device_code);
void cancel_pairing(const ServiceAddress& service, const std::string& device_code);

// The verify page is opened in the user's browser: only an https address on the service's own host
// passes (also for a service on this computer); anything else gives nullopt.
std::optional<std::string> checked_verify_url(const ServiceAddress& service, const std::string& url);

// --- calls for the paired device (each throws ServiceFailure; a 401 marks the session revoked) ---------

struct Original {
  std::string id, name, folder_path, sha256, status, storage;
  std::uint64_t size = 0;
};

sidecar::Json get_account(const Credential& session);
void revoke_device(const Credential& session);
sidecar::Json list_albums(const Credential& session);
sidecar::Json create_album(const Credential& session, const std::string& title);
std::vector<Original> list_originals(const Credential& session, const std::string& album_id);

// Downloads an original's bytes from `offset` on into `sink`. Returns nullopt when the bytes came,
// else the milliseconds after which to ask again (the file is in deep storage). `whole_file` is told,
// before the first byte, whether the service sends the file from its start (it may ignore the offset).
// The download may take `time_limit` in all; a longer one fails like a lost connection.
std::optional<std::int64_t> download_original(const Credential& session, const std::string& original_id, std::uint64_t offset,
                                              const std::function<void(bool whole_file)>& on_start,
                                              const std::function<bool(const char*, std::size_t)>& sink,
                                              const sidecar::CancelToken* cancel, std::chrono::seconds time_limit);

// One file sent to an album, counted only once the service confirmed the size and SHA-256 that were
// read here, and the file did not change while it was sent.
struct UploadReceipt {
  std::string id;
  std::uint64_t size = 0;
  std::string sha256;
};
UploadReceipt upload_to_album(const Credential& session, const std::string& album_id, const std::filesystem::path& file,
                              const std::string& name, const std::string& folder_path, std::int64_t modified_ms,
                              const sidecar::CancelToken* cancel);

// The SHA-256 of a file's bytes in lower-case hex; nullopt when it cannot be read.
std::optional<std::string> file_sha256(const std::filesystem::path& file, const sidecar::CancelToken* cancel = nullptr);

}  // namespace organize::archive
