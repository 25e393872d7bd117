// The Explorer hand-off entry points of start-up and of a later start.
#include "explorer_convert.hpp"

#include "host/paths.hpp"

void init_explorer_requests(host::App& app) {
  // The request folder is scanned here once the request files can be read and validated.
  handle_request_args(app, host::current_arguments());
}

void handle_request_args(host::App& app, const std::vector<std::string>& args) {
  // Request files are taken in once they can be read and validated; until then no flag is acted on.
  (void)app;
  (void)args;
}

void focus_main_window(host::App& app) {
  auto window = app.get_window("main");
  if (!window) return;
  (void)window->unminimize();
  (void)window->show();
  (void)window->set_focus();
}

void on_second_instance(host::App& app, std::vector<std::string> args, std::string cwd) {
  (void)cwd;
  handle_request_args(app, args);
  focus_main_window(app);
}
