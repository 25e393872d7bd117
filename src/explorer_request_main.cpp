// vorn-explorer-request: what the file managers' "Convert to" and catalog actions run.
#include <unistd.h>

#include <filesystem>

#include "explorer_request_tool.hpp"
#include "host/paths.hpp"

int main() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  auto written = vorn::run_request_tool(host::current_arguments(), cwd);
  if (!written) {
    vorn::tell_why_nothing_was_done(written.error());
    return 2;
  }
  if (!*written) vorn::tell_why_nothing_was_done("None of the selected items could be handed over to Vorn Suite.");
  return 0;
}
