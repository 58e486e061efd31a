#include "app/native_commands.h"

#include "legacy/legacy.h"

namespace norla::app {

void add_native_commands(CommandHandler& handler, platform::Shell& shell) {
  (void)shell;
  for (auto& command : legacy::commands()) handler.add(std::move(command));
}

}  // namespace norla::app
