// The single-instance plugin: takes the instance lock at set-up, or hands this start's command line
// to the running instance and ends the process with code 0.
#include "host/single_instance.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "host/app.hpp"
#include "host/paths.hpp"

namespace host::single_instance {

namespace {

std::string working_folder() {
  std::string buf(4096, '\0');
  for (;;) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) {
      buf.resize(std::char_traits<char>::length(buf.c_str()));
      return buf;
    }
    if (errno != ERANGE || buf.size() > (1u << 20)) return {};
    buf.resize(buf.size() * 2);
  }
}

}  // namespace

SingleInstancePlugin::~SingleInstancePlugin() = default;

Status SingleInstancePlugin::setup(App& app) {
  if (identifier_.empty()) identifier_ = app.context().identifier;
  if (identifier_.empty()) return make_error("no application identifier for the instance lock");
  auto folder = paths::runtime_dir();
  if (!folder) return make_error(folder.error());
  Handoff mine{current_arguments(), working_folder()};
  App* target = &app;
  SecondInstanceCallback callback = callback_;
  auto acquired = acquire_or_hand_off(*folder, identifier_, mine, [target, callback](Handoff h) {
    if (!callback) return;
    target->run_on_main([target, callback, h = std::move(h)]() mutable {
      callback(*target, std::move(h.args), std::move(h.cwd));
    });
  });
  if (!acquired) return make_error(acquired.error());
  if (!*acquired) {
    // The running instance has the command line; this start ends before it opens any window.
    std::fflush(nullptr);
    ::_exit(0);
  }
  guard_ = std::move(*acquired);
  return {};
}

std::unique_ptr<Plugin> make_plugin(std::string identifier, SecondInstanceCallback callback) {
  return std::make_unique<SingleInstancePlugin>(std::move(identifier), std::move(callback));
}

}  // namespace host::single_instance
