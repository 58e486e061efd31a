#pragma once

#include "app/command_handler.h"

namespace norla::app {

// Registers the native command table: every command the interface may call.
void add_native_commands(CommandHandler& handler, platform::Shell& shell);

}  // namespace norla::app
