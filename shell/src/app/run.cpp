#include "app/run.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string_view>

#include "app/agent_bridge.h"
#include "app/app_data.h"
#include "app/config.h"
#include "app/deep_links.h"
#include "app/facilities.h"
#include "app/native_commands.h"
#include "app/updates.h"
#include "assets/assets.h"
#include "base/env.h"
#include "base/log.h"
#include "chrome/theme.h"
#include "platform/app_shell.h"
#include "platform/relaunch.h"
#include "runtime/runtime.h"

namespace norla::app {
namespace {

struct Materialised {
  const char* version = nullptr;  // a host's own, instead of the build's
  std::optional<AppConfig> config;
  assets::Table assets;
};

// The configuration is materialised on a short-lived thread with an 8 MiB
// stack; the main thread waits for it.
std::optional<Materialised> materialise(const char* version) {
  Materialised out;
  out.version = version;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
  pthread_t thread;
  auto body = [](void* p) -> void* {
    auto* m = static_cast<Materialised*>(p);
    auto c = m->version ? build_config(m->version, embedded_config()->development) : embedded_config();
    if (c) m->config = std::move(c).value();
    m->assets = assets::embedded();
    return nullptr;
  };
  int rc = pthread_create(&thread, &attr, body, &out);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack\n");
    return std::nullopt;
  }
  pthread_join(thread, nullptr);
  return out;
}

// A developer can see the shell's records with NORLA_LOG=1; nothing is written
// otherwise (unset, empty, 0, false, no, off).
void install_log_sink_from_env() {
  if (!env_flag(process_env("NORLA_LOG"))) return;
  log::set_sink([](log::Level level, std::string_view message) {
    static const char* names[] = {"debug", "info", "warn", "error"};
    std::fprintf(stderr, "norla %s: %.*s\n", names[static_cast<int>(level)], static_cast<int>(message.size()),
                 message.data());
  });
}

}  // namespace

int run(const RunHooks& hooks, int argc, char** argv) {
  install_log_sink_from_env();
  // After an update the new version waits for the old one to end first.
  platform::await_predecessor();

  auto materialised = materialise(hooks.version);
  if (!materialised) return 1;
  if (!materialised->config) {
    std::fprintf(stderr, "the generated configuration failed during creation\n");
    return 101;
  }
  const AppConfig& config = *materialised->config;
  if (argc > 1 && std::string_view(argv[1]) == "--version") {
    std::printf("%s\n", config.version.to_string().c_str());
    return 0;
  }
  const assets::Table table = materialised->assets;

  runtime::Runtime runtime;
  CommandHandler handler(runtime);

  platform::ShellOptions options;
  options.identifier = config.identifier;
  options.app_scheme = embedded::kAppScheme;
  options.trusted_origins = {embedded::kAppOrigin};
  if (config.development) {
    options.trusted_origins.push_back(embedded::kDevServerOrigin);
    options.developer_extras = true;
  }
  options.extra_script = hooks.extra_script;
  options.dark_background = chrome::background_rgb(platform::Theme::Dark);
  options.light_background = chrome::background_rgb(platform::Theme::Light);
  for (int i = 1; i < argc; ++i) options.args.emplace_back(argv[i]);
  DeepLinks deep_links({config.desktop_scheme});
  deep_links.launched_with(options.args);

  platform::Shell* shell_ptr = nullptr;
  auto on_request = [&handler, &shell_ptr](platform::PageRequest page, platform::WindowRef window,
                                           platform::PageReply reply) {
    auto request = handler.parse(page.text);
    if (!request) return reply(std::move(request).take_error());
    for (auto& [key, bytes] : page.bytes) request->bytes[key] = std::move(bytes);
    std::string name = request->name;
    log::debug("command " + name);
    Invocation invocation{shell_ptr, std::move(window)};
    bool handled = handler.handle(std::move(request).value(), invocation, [reply](Reply answer) {
      if (!answer) return reply(std::move(answer).take_error());
      reply(answer->dump(-1, ' ', false, Json::error_handler_t::replace));
    });
    if (!handled) reply(make_error(CommandHandler::not_found(name)));
  };
  auto on_asset = [table, csp = config.csp](std::string_view path) { return assets::serve(table, path, csp); };

  std::unique_ptr<platform::AppShell> app_shell = platform::make_app_shell(std::move(options), on_request, on_asset);
  platform::AppShell& shell = *app_shell;
  shell_ptr = &shell;

  add_facility_commands(handler, config.version.to_string());
  for (auto& command : deep_links.commands()) handler.add(std::move(command));
  shell.on_forwarded_launch(
      [&deep_links, &shell](std::vector<std::string> args) { deep_links.forwarded(args, shell); });
  add_native_commands(handler, shell);
  AgentBridge bridge;
  for (auto& command : bridge.commands()) handler.add(std::move(command));
  if (hooks.add_commands) hooks.add_commands(handler, shell);
  Updates updates(config);
  std::optional<std::filesystem::path> successor;
  updates.add_commands(handler, [&](const std::filesystem::path& executable) {
    successor = executable;
    shell.quit();
  });

  auto setup = [&]() -> Result<void> {
    auto dir = NORLA_TRY(platform::app_data_dir(config.identifier));
    NORLA_TRY(create_app_data_dir(dir));
    shell.set_app_data_dir(dir);
    // The agent bridge's state and endpoint start here, before the window.
    bridge.start(dir, config.identifier, runtime, shell, hooks.call_timeout);
    if (config.windows.empty()) return make_error("the window configuration is missing");
    const WindowConfig& w = config.windows.front();
    NORLA_TRY(shell.create_window({w.label, w.url, w.title, w.width, w.height, w.min_width, w.min_height}));
    updates.started(runtime);
    if (hooks.after_setup) hooks.after_setup(shell);
    return Ok{};
  };
  int status = shell.run(setup);
  // The window is gone: the workers end (children killed, dialogs answered)
  // while the main thread drops what they still send it.
  shell.wind_down([&runtime, &updates] {
    updates.cancel();
    runtime.shutdown();
  });
  if (successor) {
    if (auto started = platform::start_successor(*successor); !started) {
      log::diagnostic(started.error().message);
      return 1;
    }
  }
  return status;
}

}  // namespace norla::app
