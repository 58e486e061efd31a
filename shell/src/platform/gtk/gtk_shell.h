#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "assets/assets.h"
#include "base/result.h"
#include "platform/platform.h"

typedef struct _WebKitWebView WebKitWebView;

namespace norla::platform::gtk {

struct WindowOptions {
  std::string label;
  std::string url;
  std::string title;
  int width = 800;
  int height = 600;
  int min_width = 0;
  int min_height = 0;
};

struct ShellOptions {
  std::string identifier;
  std::string app_scheme;  // "norla": pages come from the asset handler
  // Origins whose pages may call the bridge (our scheme, the development server).
  std::vector<std::string> trusted_origins;
  bool developer_extras = false;
  std::string extra_script;  // a host's own script, injected after the bridge
};

// Answers one bridge request (a JSON text) with a JSON text or an error text.
using Reply = std::function<void(Result<std::string>)>;
// One request from the page: its JSON text (valid only during the call) and
// the byte arrays that travelled beside it, by argument key.
struct PageRequest {
  std::string_view text;
  std::map<std::string, std::vector<uint8_t>, std::less<>> bytes;
};
using RequestHandler = std::function<void(PageRequest request, Window* window, Reply reply)>;
using AssetHandler = std::function<Result<assets::Response>(std::string_view path)>;

// The GTK4 + WebKitGTK 6.0 implementation of the shell.
class GtkShell final : public Shell {
 public:
  GtkShell(ShellOptions options, RequestHandler requests, AssetHandler assets);
  ~GtkShell() override;

  // Runs the main loop; `setup` runs once when it starts, and its failure ends
  // the process with a fatal message. Returns the process exit status.
  int run(std::function<Result<void>()> setup);

  Result<Window*> create_window(const WindowOptions& options);
  // Ends the main loop; callable from any thread.
  void quit();
  void set_app_data_dir(std::filesystem::path dir) { app_data_dir_ = std::move(dir); }

  const std::filesystem::path& app_data_dir() const override { return app_data_dir_; }
  void emit(std::string_view event, const Json& payload) override;
  void post_to_main(std::function<void()> task) override;
  Window* window(std::string_view label) override;
  void on_window_created(std::function<void(Window&)> listener) override;
  Result<void> open_url(const std::string& url) override;
  Result<void> reveal_item(const std::filesystem::path& path) override;
  bool desktop_prefers_dark() const override;
  void show_save_dialog(const SaveDialogOptions& options, std::function<void(SaveChoice)> done) override;

  // The view of a window, for hosts that drive the page directly (tests, benchmarks).
  WebKitWebView* web_view(std::string_view label);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  std::filesystem::path app_data_dir_;
};

}  // namespace norla::platform::gtk
