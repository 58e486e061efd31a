#include "app/native_commands.h"

namespace norla::app {

void add_native_commands(CommandHandler& handler, platform::Shell& shell) {
  // Each feature module adds its commands here as it lands.
  (void)handler;
  (void)shell;
}

}  // namespace norla::app
