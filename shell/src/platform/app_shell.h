#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "assets/assets.h"
#include "base/result.h"
#include "platform/platform.h"

// What the application asks of a backend to start: the shell with its window,
// its page bridge and its asset scheme. Each backend defines make_app_shell
// and app_data_dir; the build links exactly one.
namespace norla::platform {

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
  // The window's background before and around the page, per theme (0xRRGGBB).
  uint32_t dark_background = 0x181817;
  uint32_t light_background = 0xf9f9f9;
  // One instance per desktop session: a later launch hands its command line
  // to the running one and ends (GTK: the identifier as application id on
  // the session bus).
  bool single_instance = true;
  std::vector<std::string> args;  // the command line after the program's name
};

// Answers one bridge request with a JSON text or an error text; any thread.
using PageReply = std::function<void(Result<std::string>)>;
// One request from the page: its JSON text (valid only during the call) and
// the byte arrays that travelled beside it, by argument key.
struct PageRequest {
  std::string_view text;
  std::map<std::string, std::vector<uint8_t>, std::less<>> bytes;
};
using RequestHandler = std::function<void(PageRequest request, WindowRef window, PageReply reply)>;
using AssetHandler = std::function<Result<assets::Response>(std::string_view path)>;

class AppShell : public Shell {
 public:
  // Runs the main loop; `setup` runs once when it starts, and its failure ends
  // the process with a fatal message. Returns when the window has closed.
  virtual int run(std::function<Result<void>()> setup) = 0;
  // After run(): runs `stop` (which ends the workers) on a helper thread while
  // the main thread keeps serving what they post (finding the window gone),
  // then drops whatever is left. Nothing runs on a worker after this.
  virtual void wind_down(std::function<void()> stop) = 0;

  virtual Result<Window*> create_window(const WindowOptions& options) = 0;
  // Runs on the main thread with the arguments of each later launch that
  // handed its command line over; the window has been brought forward.
  virtual void on_forwarded_launch(std::function<void(std::vector<std::string> args)> listener) = 0;
  // Ends the main loop; callable from any thread.
  virtual void quit() = 0;
  virtual void set_app_data_dir(std::filesystem::path dir) = 0;
};

std::unique_ptr<AppShell> make_app_shell(ShellOptions options, RequestHandler requests, AssetHandler assets);

// The per-user directory for the application's data; not created here.
Result<std::filesystem::path> app_data_dir(const std::string& identifier);

}  // namespace norla::platform
