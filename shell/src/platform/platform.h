#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"

// The one seam between the shell's features and the desktop platform. Feature
// modules see only these interfaces; platform/gtk/ implements them (a macOS
// implementation would slot in beside it).
namespace norla::platform {

enum class Theme { Dark, Light };

// What happens to a window that its chrome reacts to.
enum class WindowEvent { Resized, EnteredFullScreen, ExitedFullScreen, FocusGained, FocusLost };

struct Rect {
  double x = 0, y = 0, width = 0, height = 0;
};

// The standard close/minimise/zoom buttons where the platform draws them
// inside our content (an overlay title bar). Frames are in the platform's
// coordinates: the container's in its superview (origin bottom-left, covering
// the window), the buttons' in the title-bar view inside the container.
class TitleBarButtons {
 public:
  virtual ~TitleBarButtons() = default;
  virtual double window_height() const = 0;
  virtual Rect close_button_frame() const = 0;
  virtual Rect container_frame() const = 0;
  virtual void set_container_frame(const Rect& frame) = 0;
  // index 0 close, 1 minimise, 2 zoom; sizes are left alone.
  virtual void set_button_origin(int index, double x, double y) = 0;
  virtual void redraw() = 0;
};

class Window {
 public:
  virtual ~Window() = default;
  virtual std::string label() const = 0;
  // Follows the interface's resolved theme: appearance and background colours.
  // `follows_desktop`: the choice was "system", so later desktop changes apply too.
  virtual void apply_theme(Theme theme, bool follows_desktop) = 0;
  // Delivered on the main thread; one listener per window.
  virtual void on_window_event(std::function<void(WindowEvent)> listener) = 0;
  // Null where the window keeps native decorations (GTK): nothing to lay out.
  virtual TitleBarButtons* title_bar_buttons() { return nullptr; }
  virtual void start_drag() = 0;
  virtual void toggle_maximize() = 0;
  virtual bool is_maximized() const = 0;
};

struct SaveDialogOptions {
  std::string filter_name;  // "Norla archive"
  std::string extension;    // "zip", without the dot
  std::string proposed_name;
};

// The chosen path, nullopt when the user cancelled, or an error text when the
// choice is no file-system path.
using SaveChoice = Result<std::optional<std::filesystem::path>>;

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
  // Runs for every window the shell builds, right after it is built (main thread).
  virtual void on_window_created(std::function<void(Window&)> listener) = 0;
  // Opens an address in the user's default browser.
  virtual Result<void> open_url(const std::string& url) = 0;
  // Shows a file in the file manager.
  virtual Result<void> reveal_item(const std::filesystem::path& path) = 0;
  // Whether the desktop's colour scheme is dark; main thread.
  virtual bool desktop_prefers_dark() const = 0;
  // Shows the native save dialog; call on the main thread. `done` runs once,
  // on the main thread, when the user has chosen or cancelled.
  virtual void show_save_dialog(const SaveDialogOptions& options, std::function<void(SaveChoice)> done) = 0;
};

}  // namespace norla::platform
