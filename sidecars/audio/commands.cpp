/*
 * Binds the command name "preflight" to its handler on the caller's server.
 */
#include "audio/commands.hpp"

#include "audio/tools.hpp"

namespace audio {

void register_audio_commands(sidecar::Server& server) { server.add("preflight", preflight); }

}  // namespace audio
