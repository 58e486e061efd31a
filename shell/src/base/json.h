#pragma once

#include <nlohmann/json.hpp>

namespace norla {

// The shell's one JSON type: key order is kept through parse, edit and dump.
using Json = nlohmann::ordered_json;

}  // namespace norla
