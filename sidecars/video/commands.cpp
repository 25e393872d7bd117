/*
 * Ties the capability and scan command names to their handlers on the caller's server.
 */
#include "video/commands.hpp"

#include "video/video_engine.hpp"

namespace video {

void register_video_commands(sidecar::Server& server) {
  server.add("get_capabilities", capabilities);
  server.add("scan_videos", scan_videos);
}

}  // namespace video
