// The permission tables resolved at build time (tools/resolve_acl) from config/permissions and
// config/capabilities, compiled into the program as constant data.
#pragma once

#include "host/acl_tables.hpp"

namespace vorn::generated {
// The resolved tables; constant for the life of the process. Any thread.
const host::acl_tables::Tables& acl_tables();
}  // namespace vorn::generated
