#include "app/updates.h"

#include "updater/updater.h"

namespace norla::app {

Updates::Updates(const AppConfig& config, const EnvLookup& env) {
  if (auto off = env("NORLA_UPDATES"); off && !env_flag(off)) return;
  updater::UpdaterOptions options;
  options.endpoint = env("NORLA_UPDATE_ENDPOINT").value_or(config.update_endpoint);
  options.public_key = env("NORLA_UPDATE_PUBKEY").value_or(config.update_pubkey);
  options.running = config.version;
  options.user_agent = "Norla/" + config.version.to_string();
  updater_ = std::make_shared<updater::Updater>(std::move(options));
}

Updates::~Updates() = default;

void Updates::add_commands(CommandHandler& handler, std::function<void(const std::filesystem::path&)> restart) {
  if (!updater_) return;
  auto relaunch = [restart = std::move(restart)](const std::filesystem::path& executable) -> Result<void> {
    restart(executable);
    return Ok{};
  };
  for (auto& command : updater_->commands(relaunch)) handler.add(std::move(command));
}

void Updates::started(runtime::Runtime& runtime) {
  if (!updater_) return;
  runtime.spawn_blocking([updater = updater_] { updater->remove_leftovers(); });
}

void Updates::cancel() {
  if (updater_) updater_->cancel();
}

}  // namespace norla::app
