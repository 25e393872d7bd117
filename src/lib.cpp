// Start-up of the shell: the context on its own thread, the children's environment, then the window
// host with its scheme, states, plugins, command dispatcher and setup hook.
#include "lib.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "ai_connection.hpp"
#include "app_context.hpp"
#include "shell_commands.hpp"
#include "explorer_convert.hpp"
#include "host/log.hpp"
#include "host/plugins.hpp"
#include "host/single_instance.hpp"
#include "media_scheme.hpp"
#include "page_storage_copy.hpp"
#include "setup.hpp"
#include "sidecar_env.hpp"
#include "test_wiring.hpp"
#include "watchdog_bridge.hpp"

namespace vorn {

namespace {

constexpr std::size_t kContextStackSize = 8 * 1024 * 1024;

struct ContextJob {
  host::FrontendAssets assets;
  std::optional<host::Result<AppContext>> result;
};

void* build_context_thread(void* p) {
  auto* job = static_cast<ContextJob*>(p);
  job->result.emplace(build_app_context(job->assets));
  if (!job->result->ok())
    host::log::diagnostic(host::log::Level::Error,
                          "thread 'context' failed while creating the application context: " + job->result->error());
  return nullptr;
}

}  // namespace

int run() {
  host::log::set_program_name(kProgramName);  // every diagnostic line starts with it
  // The automation bridge's token stays in the shell: taken out of the environment before any
  // thread or child program exists.
  withhold_bridge_token_from_children();

  // 1-2. The context, built on a thread of its own with an 8 MiB stack.
  ContextJob job{frontend_assets(), std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStackSize);
  pthread_t thread;
  int err = pthread_create(&thread, &attr, build_context_thread, &job);
  pthread_attr_destroy(&attr);
  if (err != 0) {
    host::log::diagnostic(host::log::Level::Error, std::string("unable to create thread with 8MiB stack: ") + std::strerror(err));
    return 101;
  }
  pthread_setname_np(thread, "app-context");
  pthread_join(thread, nullptr);
  if (!job.result || !job.result->ok()) {
    host::log::diagnostic(host::log::Level::Error, "the generated application context panicked during its creation");
    return 101;
  }
  AppContext context = std::move(job.result->value());
  // The page's storage copy goes to the page with its start scripts (read once, before the window).
  if (auto file = page_storage_copy_file())
    if (auto script = page_storage_copy_script(*file)) context.global_api_scripts.push_back(std::move(*script));

  // 3-4. The environment every child inherits, written before any plugin exists.
  export_resource_dir();
  auto release = std::make_shared<ReleaseChannel>(init_release_channel(*context.config));

  // 5-9. The window host.
  const TestWiring wiring = test_wiring_from_environment();
  host::Builder builder;
  builder.register_asynchronous_uri_scheme_protocol(
      "media", [runtime = &builder.app().runtime()](host::SchemeRequest request, host::SchemeResponder responder) {
        media_scheme_handler(runtime, std::move(request), std::move(responder));
      });
  builder.manage(std::move(release));
  builder.manage(std::make_shared<ExplorerConvertState>());
  auto bridge = std::make_shared<WatchdogBridgeState>();
  builder.manage(bridge);
  AiConnectionSettings ai_settings = ai_connection_settings(*context.config);
  if (!wiring.ai_relay_url.empty()) ai_settings.relay_base_url = wiring.ai_relay_url;
  ai_settings.ca_file = wiring.ai_relay_ca_file;
  builder.manage(std::make_shared<AiConnectionState>(std::move(ai_settings)));
  builder.plugin(host::single_instance::make_plugin(context.config->identifier, on_second_instance));
  builder.plugin(host::make_dialog_plugin(wiring.seams));
  builder.plugin(host::make_fs_plugin());
  builder.plugin(host::make_shell_plugin(page_environment_names(), wiring.seams));
  builder.plugin(host::make_opener_plugin(wiring.seams));
  builder.plugin(host::make_updater_plugin(wiring.seams));
  builder.commands(shell_commands());
  builder.setup(setup_app);

  // 10-11.
  host::Context host_context = context.host_context();
  host_context.allow_automation = wiring.webdriver;
  auto code = builder.run(std::move(host_context));
  detach_watchdog_bridge(*bridge);
  if (!code) {
    host::log::diagnostic(host::log::Level::Error, "error while running the window host application: " + code.error());
    return 1;
  }
  return *code;
}

}  // namespace vorn
