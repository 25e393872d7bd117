// vorn-explorer-request: what the file managers' "Convert to" and catalog actions run.
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "explorer_request_tool.hpp"
#include "host/paths.hpp"

int main() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  auto written = vorn::run_request_tool(host::current_arguments(), cwd);
  if (!written) {
    std::fprintf(stderr, "vorn-explorer-request: %s\n", written.error().c_str());
    return 2;
  }
  return 0;
}
