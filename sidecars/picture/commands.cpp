/*
 * Registers two picture commands on the caller's server, pairing each name with its handler
 * function.
 */
#include "picture/commands.hpp"

#include "picture/picture_engine.hpp"

namespace picture {

void register_picture_commands(sidecar::Server& server) {
  server.add("get_capabilities", capabilities);
  server.add("read_thumbnail", read_thumbnail);
}

}  // namespace picture
