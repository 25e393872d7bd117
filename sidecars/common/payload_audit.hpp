// The payload audit (PayloadAudit in protocol.hpp) for handlers that read a converted copy of their
// payload, such as one with its path tokens turned back into paths.
#pragma once

#include <nlohmann/json.hpp>

namespace sidecar {

// The running command's payload is `copy`, made of `original`, from now on: what a Payload made of the
// copy reads is noted as its command's. Nothing when `original` is not the running command's payload.
void audit_payload_copy(const nlohmann::json& original, const nlohmann::json& copy);

}  // namespace sidecar
