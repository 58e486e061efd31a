#pragma once

#include <vector>

#include "commands/command.h"

// Reads the user's Things 3 library through its scripting interface.
namespace norla::things {

// scan_things_library, read_things_library (on the blocking pool).
std::vector<commands::Command> commands();

}  // namespace norla::things
