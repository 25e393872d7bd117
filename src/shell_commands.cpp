// The one list of the shell's command registrations: one line per feature.
#include "shell_commands.hpp"

#include "ai_connection.hpp"
#include "explorer_convert.hpp"
#include "explorer_registration.hpp"
#include "module_secrets.hpp"
#include "preset_library.hpp"
#include "quillan_credential.hpp"
#include "watchdog_bridge.hpp"

namespace vorn {

host::CommandTable shell_commands() {
  host::CommandTable table;
  register_ai_connection_commands(table);
  register_explorer_intake_commands(table);
  register_explorer_registration_commands(table, make_platform_registration_host);
  register_preset_library_commands(table);
  // Construction only records the default timeout of 60000 ms and contacts nothing, so it cannot
  // wait on a keyring prompt; the service is first reached when an entry is read, written or
  // removed.
  auto secrets = make_secret_service_backend();
  register_module_secret_commands(table, secrets);
  // Shares the backend instance with the module secrets, so both features' entries must differ in
  // target name.
  register_quillan_credential_commands(table, secrets);
  register_watchdog_bridge_commands(table);
  return table;
}

}  // namespace vorn
