#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "app/command_handler.h"
#include "app/config.h"
#include "base/env.h"
#include "runtime/runtime.h"

namespace norla::updater {
class Updater;
}

namespace norla::app {

// The updater and process facilities in the running application.
//
// NORLA_UPDATE_ENDPOINT and NORLA_UPDATE_PUBKEY replace the compiled-in
// manifest address and release key (a self-hosted service, tests); whoever
// can set a process's environment can already change what it runs.
// NORLA_UPDATES=off leaves both facilities out (a distribution's package,
// which its own package manager updates).
class Updates {
 public:
  Updates(const AppConfig& config, const EnvLookup& env = process_env);
  ~Updates();

  // `restart` asks the app to end and start `executable` once it has ended.
  void add_commands(CommandHandler& handler, std::function<void(const std::filesystem::path&)> restart);
  // Once the window is up: what an earlier update left beside the app goes.
  void started(runtime::Runtime& runtime);
  // The app is closing: a download in flight ends.
  void cancel();

 private:
  std::shared_ptr<updater::Updater> updater_;
};

}  // namespace norla::app
