// The JSON types of the framework (nlohmann/json), in one place.
#pragma once

#include <nlohmann/json.hpp>

namespace host {
using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;
}  // namespace host
