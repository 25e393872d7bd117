// Online lookups of the tag editor: release searches in the music database and identification by
// audio fingerprint (fpcalc) at the fingerprint service. Base addresses, an extra trusted authority
// and the user agent come from "audio/online-services.json" in the engine's data folder; requests
// are HTTPS only, have time-outs and keep to the services' rate limits.
#pragma once

#include "common/protocol.hpp"

namespace audio::tags {

sidecar::Json lookup_musicbrainz(const sidecar::Json& payload, sidecar::CommandContext& ctx);
sidecar::Json fingerprint_acoustid(const sidecar::Json& payload, sidecar::CommandContext& ctx);

}  // namespace audio::tags
