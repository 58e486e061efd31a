// A window of its own and the save_export_archive command, run twice through
// the command handler: the driver script accepts the first dialog and cancels
// the second. Prints "RESULT <answer>" per run.
#include <cstdio>
#include <future>
#include <string>
#include <thread>

#include "app/command_handler.h"
#include "files/save_archive.h"
#include "platform/gtk/gtk_shell.h"
#include "runtime/runtime.h"

using namespace norla;

int main() {
  runtime::Runtime runtime(1, 2);
  app::CommandHandler handler(runtime);
  for (auto& c : files::commands()) handler.add(std::move(c));

  platform::gtk::ShellOptions options;
  options.identifier = "com.norla.test.savedialog";
  options.app_scheme = "norla-test";
  platform::gtk::GtkShell shell(
      options,
      [](platform::gtk::PageRequest, platform::Window*, platform::gtk::Reply reply) { reply(make_error("none")); },
      [](std::string_view) -> Result<assets::Response> { return make_error("none"); });

  // 1000 bytes covering every value, as the page would send them.
  std::string bytes;
  for (int i = 0; i < 1000; ++i) bytes += (i ? "," : "") + std::to_string(i % 256);
  const std::string request =
      R"({"cmd":"save_export_archive","args":{"defaultName":"norla-export-2026-12-15.zip","bytes":[)" + bytes + "]}}";

  std::thread driver;
  int status = shell.run([&]() -> Result<void> {
    NORLA_TRY(shell.create_window({"main", "about:blank", "Norla save test", 640, 480, 0, 0}));
    driver = std::thread([&] {
      for (int run = 0; run < 2; ++run) {
        auto parsed = handler.parse(request);
        std::promise<commands::Reply> answer;
        handler.handle(std::move(parsed).value(), {&shell, shell.window("main")},
                       [&](commands::Reply r) { answer.set_value(std::move(r)); });
        auto reply = answer.get_future().get();
        std::printf("RESULT %s\n", reply.ok() ? reply->dump().c_str() : ("error: " + reply.error().message).c_str());
        std::fflush(stdout);
      }
      shell.quit();
    });
    return Ok{};
  });
  if (driver.joinable()) driver.join();
  runtime.shutdown();
  return status;
}
