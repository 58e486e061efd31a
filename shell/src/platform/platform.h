#pragma once

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/result.h"

// The one seam between the shell's features and the desktop platform. Feature
// modules see only these interfaces; platform/gtk/ implements them (a macOS
// implementation would slot in beside it).
namespace norla::platform {

using Json = nlohmann::ordered_json;

enum class Theme { Dark, Light };

class Window {
 public:
  virtual ~Window() = default;
  virtual std::string label() const = 0;
  // Follows the interface's resolved theme: appearance and background colours.
  virtual void apply_theme(Theme theme) = 0;
  virtual void start_drag() = 0;
  virtual void toggle_maximize() = 0;
  virtual bool is_maximized() const = 0;
};

// The application handle: what commands may ask of the running shell.
class Shell {
 public:
  virtual ~Shell() = default;
  virtual const std::filesystem::path& app_data_dir() const = 0;
  // Sends a shell event to every window; callable from any thread.
  virtual void emit(std::string_view event, const Json& payload) = 0;
  // Runs a task on the main (UI) thread; callable from any thread.
  virtual void post_to_main(std::function<void()> task) = 0;
  virtual Window* window(std::string_view label) = 0;
  // Opens an address in the user's default browser.
  virtual Result<void> open_url(const std::string& url) = 0;
  // Shows a file in the file manager.
  virtual Result<void> reveal_item(const std::filesystem::path& path) = 0;
};

}  // namespace norla::platform
