#include "app/native_commands.h"

#include "chrome/theme.h"
#include "chrome/traffic_lights.h"
#include "files/save_archive.h"
#include "legacy/legacy.h"
#include "platform/secret_store.h"
#include "secrets/api_keys.h"
#include "things/things.h"

namespace norla::app {

void add_native_commands(CommandHandler& handler, platform::Shell& shell) {
  shell.on_window_created([](platform::Window& window) { chrome::install(window); });
  for (auto& command : chrome::commands()) handler.add(std::move(command));
  for (auto& command : secrets::commands(platform::make_secret_store())) handler.add(std::move(command));
  for (auto& command : legacy::commands()) handler.add(std::move(command));
  for (auto& command : things::commands()) handler.add(std::move(command));
  for (auto& command : files::commands()) handler.add(std::move(command));
}

}  // namespace norla::app
