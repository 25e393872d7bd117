// The cloud archive's commands of the organize engine: the paired session, pairing, the account,
// albums, stored originals and pulls back into a local folder. What each takes and answers:
//   quillan_set_session {credential: {serverUrl, token, deviceId?}}  -> {serverUrl}; also goes on with
//       the pulls of that service left under way by an earlier run
//   quillan_start_pairing {serverUrl}   -> {status:"pending", userCode, verifyUrl (left out unless https
//       on the service's own host), retrying:false, serverUrl}
//   quillan_poll_pairing {}             -> {status:"idle"} | {status:"expired"} | the pending answer again
//       (retrying true while the service does not answer) | {status:"approved", credential}; once
//       approved the engine already acts for the new device
//   quillan_cancel_pairing {}           -> {cancelled}
//   quillan_get_account {}              -> {connected, revoked, serverUrl?, email?}
//   quillan_disconnect {}               -> {revoked} (true when the service confirmed or no longer knew
//       the device); the session ends either way
//   quillan_list_albums {}              -> {albums: [{id, title}]}
//   quillan_create_album {title}        -> {id, title}
//   quillan_list_originals {collectionId} -> {originals: [{id, name, folderPath, sizeBytes, status}]}
//   quillan_start_pull {collectionId, originalIds, destinationPath, directoryIdentity} -> pull
//   quillan_get_pull {id}, quillan_resume_pull {id} -> pull; quillan_pause_pull {id} -> {paused}
// A pull is {id, status ("running", "waiting", "paused", "attention", "completed"), verified, total,
// waiting, failed, destinationRoot, error (null or a sentence), collectionId}. A command that needs the
// session fails with "This computer is not connected to Quillan. Connect it first." without one and
// with "This computer was disconnected from Quillan. Connect it again to continue." once the service
// refused its token.
#pragma once

#include <functional>
#include <string>

#include "common/protocol.hpp"

namespace organize::archive {

using AddCommand = std::function<void(const std::string& name, sidecar::Handler handler)>;
void register_archive_commands(const AddCommand& add);

}  // namespace organize::archive
