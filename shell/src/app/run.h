#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "app/command_handler.h"

namespace norla::platform {
class AppShell;
}

namespace norla::app {

// Extension points for hosts built on the shell (the desktop test host adds
// its probes here); the application itself passes none.
struct RunHooks {
  std::function<void(CommandHandler&, platform::Shell&)> add_commands;
  std::string extra_script;  // injected after the bridge, top frame only
  std::function<void(platform::AppShell&)> after_setup;
  const char* version = nullptr;  // instead of the build's (a test build of another version)
  // How long a relayed tool call may wait for the page; none: the usual 60 s.
  std::optional<std::chrono::steady_clock::duration> call_timeout;
};

// Starts the application and owns the main thread until it exits; returns the
// process exit status. `--version` prints the version and returns.
int run(const RunHooks& hooks = {}, int argc = 0, char** argv = nullptr);

}  // namespace norla::app
