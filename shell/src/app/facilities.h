#pragma once

#include <string>

#include "app/command_handler.h"

namespace norla::app {

// The webview-shell operations the page may use besides the command table:
// the application version, the opener and the window drag region. Nothing
// else of the platform is reachable from the page.
void add_facility_commands(CommandHandler& handler, std::string version);

}  // namespace norla::app
