#pragma once

#include <memory>
#include <string_view>

#include "platform/app_shell.h"

typedef struct _WebKitWebView WebKitWebView;

namespace norla::platform::gtk {

// The GTK4 + WebKitGTK 6.0 implementation of the shell.
class GtkShell final : public AppShell {
 public:
  GtkShell(ShellOptions options, RequestHandler requests, AssetHandler assets);
  ~GtkShell() override;

  int run(std::function<Result<void>()> setup) override;
  void wind_down(std::function<void()> stop) override;
  Result<Window*> create_window(const WindowOptions& options) override;
  void on_forwarded_launch(std::function<void(std::vector<std::string> args)> listener) override;
  void quit() override;
  void set_app_data_dir(std::filesystem::path dir) override { app_data_dir_ = std::move(dir); }

  const std::filesystem::path& app_data_dir() const override { return app_data_dir_; }
  void emit(std::string_view event, const Json& payload) override;
  void emit_answered(std::string_view event, const Json& payload, const std::string& command,
                     const std::string& id_key) override;
  std::optional<PageLinkEndpoint> take_page_link() override;
  void post_to_main(std::function<void()> task) override;
  bool on_main_thread() const override;
  Window* window(std::string_view label) override;
  void on_window_created(std::function<void(Window&)> listener) override;
  Result<void> open_url(const std::string& url) override;
  Result<void> reveal_item(const std::filesystem::path& path) override;
  bool desktop_prefers_dark() const override;
  void show_save_dialog(const SaveDialogOptions& options, std::function<void(SaveChoice)> done) override;
  Processes& processes() override;

  // The view of a window, for hosts that drive the page directly (tests,
  // benchmarks); null once the window is gone.
  WebKitWebView* web_view(std::string_view label);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  std::filesystem::path app_data_dir_;
};

}  // namespace norla::platform::gtk
