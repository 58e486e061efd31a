#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "platform/page_link.h"
#include "platform/processes.h"

// The one seam between the shell and the desktop platform. Everything else
// sees only these interfaces; a backend folder (platform/gtk/) implements
// them, and platform/README.md says what a new backend provides.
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

// A window: main thread only, and only while it exists. Work elsewhere holds
// a WindowRef instead.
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

class Shell;

// Where a window is while it exists. The backend clears it, on the main
// thread, when the window goes.
struct WindowSlot {
  Shell* shell = nullptr;
  Window* window = nullptr;
};

// A handle to a window that may close at any time. It never hands the window
// out off the main thread: other threads post work to the main sequence,
// where it runs only if the window is still there.
class WindowRef {
 public:
  WindowRef() = default;
  WindowRef(std::nullptr_t) {}
  explicit WindowRef(std::shared_ptr<WindowSlot> slot) : slot_(std::move(slot)) {}

  // The window, when called on the main thread while it exists; else null.
  Window* get() const;
  // Runs `task` with the window on the main thread, unless it has gone by then.
  void post(std::function<void(Window&)> task) const;
  explicit operator bool() const { return slot_ != nullptr; }

 private:
  std::shared_ptr<WindowSlot> slot_;
};

struct SaveDialogOptions {
  std::string filter_name;  // "Norla archive"
  std::string extension;    // "zip", without the dot
  std::string proposed_name;
};

// The chosen path, nullopt when the user cancelled, or an error text when the
// choice is no file-system path or the window closed first.
using SaveChoice = Result<std::optional<std::filesystem::path>>;

// The application handle: what commands may ask of the running shell.
class Shell {
 public:
  virtual ~Shell() = default;
  virtual const std::filesystem::path& app_data_dir() const = 0;
  // Sends a shell event to every window; callable from any thread. Dropped
  // once the window is gone.
  virtual void emit(std::string_view event, const Json& payload) = 0;
  // As emit, for an event the page answers with one command (`command`, its
  // arguments naming the event's `id_key` value; the command answers null and
  // never fails). A backend may bring that answer back as the reply to the
  // event, a message fewer each way; it then runs through the request handler
  // as any page request does. Any other answer travels as an ordinary request.
  virtual void emit_answered(std::string_view event, const Json& payload, const std::string& command,
                             const std::string& id_key) {
    (void)command;
    (void)id_key;
    emit(event, payload);
  }
  // The direct line to the pages, handed over once; none where the backend
  // has no such line, and asked events then go through emit_answered. Main
  // thread, before the first window.
  virtual std::optional<PageLinkEndpoint> take_page_link() { return std::nullopt; }
  // Runs a task on the main thread: inline when called there, otherwise
  // queued on the main sequence. Never run on the calling worker thread.
  virtual void post_to_main(std::function<void()> task) = 0;
  virtual bool on_main_thread() const = 0;
  // Main thread only.
  virtual Window* window(std::string_view label) = 0;
  // Runs for every window the shell builds, right after it is built (main thread).
  virtual void on_window_created(std::function<void(Window&)> listener) = 0;
  // Opens an address in the user's default browser.
  virtual Result<void> open_url(const std::string& url) = 0;
  // Shows a folder, or a file selected in its folder, in the file manager.
  // Never opens a file or starts a program.
  virtual Result<void> reveal_item(const std::filesystem::path& path) = 0;
  // Whether the desktop's colour scheme is dark; main thread.
  virtual bool desktop_prefers_dark() const = 0;
  // Shows the native save dialog; call on the main thread. `done` runs exactly
  // once, on the main thread: with the choice, or with an error when the
  // window closes first.
  virtual void show_save_dialog(const SaveDialogOptions& options, std::function<void(SaveChoice)> done) = 0;
  // Child processes; those still running are ended when the window closes.
  virtual Processes& processes() = 0;
};

}  // namespace norla::platform
