// The platform and processor names the page expects ("linux", "x64"), as a Node-style runtime
// reports them.
#pragma once

#include <string>

namespace sidecar {

std::string platform_name();
std::string arch_name();

}  // namespace sidecar
