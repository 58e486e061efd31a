// A window of its own and the save_export_archive command, run twice through
// the command handler: the driver script accepts the first dialog and cancels
// the second. Prints "RESULT <answer>" per run. With "close", one run whose
// window is destroyed while its dialog is still open.
#include <gtk/gtk.h>

#include <cstdio>
#include <future>
#include <string>
#include <string_view>
#include <thread>

#include "app/command_handler.h"
#include "files/save_archive.h"
#include "platform/gtk/gtk_shell.h"
#include "runtime/runtime.h"

using namespace norla;

namespace {

// Destroys the main window as soon as the save dialog shows.
gboolean close_under_dialog(gpointer) {
  GListModel* toplevels = gtk_window_get_toplevels();
  GtkWindow* main_window = nullptr;
  bool dialog = false;
  for (guint i = 0; i < g_list_model_get_n_items(toplevels); ++i) {
    auto* window = GTK_WINDOW(g_list_model_get_item(toplevels, i));
    const char* title = gtk_window_get_title(window);
    if (title && std::string_view(title) == "Save" && gtk_widget_get_visible(GTK_WIDGET(window))) dialog = true;
    if (title && std::string_view(title) == "Norla save test") main_window = window;
    g_object_unref(window);
  }
  if (!dialog || !main_window) return G_SOURCE_CONTINUE;
  std::printf("CLOSING\n");
  std::fflush(stdout);
  gtk_window_destroy(main_window);
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  const bool close_mode = argc > 1 && std::string_view(argv[1]) == "close";
  runtime::Runtime runtime(1, 2);
  app::CommandHandler handler(runtime);
  for (auto& c : files::commands()) handler.add(std::move(c));

  platform::ShellOptions options;
  options.identifier = "com.norla.test.savedialog";
  options.app_scheme = "norla-test";
  platform::gtk::GtkShell shell(
      options, [](platform::PageRequest, platform::WindowRef, platform::PageReply reply) { reply(make_error("none")); },
      [](std::string_view) -> Result<assets::Response> { return make_error("none"); });

  // 1000 bytes covering every value, as the page would send them.
  std::string bytes;
  for (int i = 0; i < 1000; ++i) bytes += (i ? "," : "") + std::to_string(i % 256);
  const std::string request =
      R"({"cmd":"save_export_archive","args":{"defaultName":"norla-export-2026-12-15.zip","bytes":[)" + bytes + "]}}";

  std::thread driver;
  int status = shell.run([&]() -> Result<void> {
    NORLA_TRY(shell.create_window({"main", "about:blank", "Norla save test", 640, 480, 0, 0}));
    if (close_mode) g_timeout_add(100, close_under_dialog, nullptr);
    driver = std::thread([&] {
      for (int run = 0; run < (close_mode ? 1 : 2); ++run) {
        auto parsed = handler.parse(request);
        std::promise<commands::Reply> answer;
        handler.handle(std::move(parsed).value(), {&shell, nullptr},
                       [&](commands::Reply r) { answer.set_value(std::move(r)); });
        auto reply = answer.get_future().get();
        std::printf("RESULT %s\n", reply.ok() ? reply->dump().c_str() : ("error: " + reply.error().message).c_str());
        std::fflush(stdout);
      }
      shell.quit();
    });
    return Ok{};
  });
  shell.wind_down([&] {
    if (driver.joinable()) driver.join();
    runtime.shutdown();
  });
  return status;
}
