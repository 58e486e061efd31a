#pragma once

// The GTK shell's inner parts, shared by the files that implement it: the
// application (gtk_shell.cpp), window and view (window.cpp), bridge messages
// (bridge.cpp), the save dialog (save_dialog.cpp) and the opener (opener.cpp).
// Private to this folder.

#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/gtk/gtk_shell.h"
#include "platform/gtk/page_link.h"
#include "platform/uploads.h"

namespace norla::platform::gtk {

inline bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Web, mail and phone addresses: the only ones a page may hand to the desktop.
bool openable(std::string_view url);

// 128 bits from the system's random source, as hex.
std::string random_key();

// The text of a string value; empty for any other value.
std::string text_of(JSCValue* value);

// One window with its view. Everything here runs on the main thread.
class GtkWindowImpl final : public Window {
 public:
  GtkWindowImpl(GtkShell::Impl* shell, std::string label) : shell_(shell), label_(std::move(label)) {}
  ~GtkWindowImpl() override {
    if (press_device_) g_object_unref(press_device_);
    slot_->window = nullptr;
  }

  std::string label() const override { return label_; }

  void apply_theme(Theme theme, bool follows_desktop) override;

  void on_window_event(std::function<void(WindowEvent)> listener) override { listener_ = std::move(listener); }

  void fire(WindowEvent event) {
    if (listener_) listener_(event);
  }

  void start_drag() override;
  void toggle_maximize() override;
  bool is_maximized() const override { return window_ && gtk_window_is_maximized(window_); }

  static void on_notify(GObject*, GParamSpec* spec, GtkWindowImpl* self);
  // Remembers the last button press so a drag region can hand it to the window manager.
  static void on_pressed(GtkGestureClick* gesture, int, double x, double y, GtkWindowImpl* self);
  // The window is being destroyed: nothing may reach it from now on.
  static void on_destroy(GtkWidget*, GtkWindowImpl* self);

  // Whether a message starts with this window's key: a text that begins with
  // it, or an array whose first element is it.
  bool keyed(JSCValue* message) const;

  GtkShell::Impl* shell_;
  std::string label_;
  std::string key_;
  std::shared_ptr<WindowSlot> slot_ = std::make_shared<WindowSlot>();
  UploadAssembler uploads_;
  std::function<void(WindowEvent)> listener_;
  bool follows_desktop_ = false;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GdkDevice* press_device_ = nullptr;
  int press_button_ = 1;
  std::deque<std::chrono::steady_clock::time_point> crash_reloads_;  // within the last minute
  double press_x_ = 0, press_y_ = 0;
  guint32 press_time_ = 0;
};

// An event sent through the bridge's ask function, waiting for its answer.
struct AskedEvent {
  GtkShell::Impl* impl = nullptr;
  std::shared_ptr<WindowSlot> slot;
  std::string command;
};

// A save dialog on screen, with its answer still owed.
struct OpenDialog {
  GtkFileChooserNative* dialog = nullptr;
  std::function<void(SaveChoice)> done;
};

struct GtkShell::Impl {
  GtkShell* self = nullptr;
  ShellOptions options;
  RequestHandler requests;
  AssetHandler assets;
  std::thread::id main_thread = std::this_thread::get_id();
  GtkApplication* app = nullptr;
  WebKitNetworkSession* session = nullptr;
  std::vector<std::unique_ptr<GtkWindowImpl>> windows;
  std::function<Result<void>()> setup;
  std::optional<std::string> fatal;
  bool scheme_registered = false;
  std::vector<std::function<void(Window&)>> created_listeners;
  std::function<void(std::vector<std::string>)> forwarded_launch;
  GSettings* desktop_interface = nullptr;  // null where the desktop has no such schema
  bool styled = false;
  bool closed = false;  // the window is gone: the shell only winds down from here
  std::vector<std::unique_ptr<OpenDialog>> dialogs;
  Processes processes;
  std::unique_ptr<PageLinkHost> page_link;

  bool trusted(const char* uri) const {
    if (!uri) return false;
    for (const auto& origin : options.trusted_origins)
      if (uri == origin || starts_with(uri, origin + "/")) return true;
    return false;
  }

  // gtk_shell.cpp: the application.
  void install_style();
  static void on_desktop_scheme(GSettings*, const char*, gpointer data);
  void close();
  static void on_activate(GApplication*, gpointer data);
  static int on_command_line(GApplication* app, GApplicationCommandLine* line, gpointer data);

  // window.cpp: window and view.
  void register_scheme();
  WebKitNetworkSession* network_session();
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data);
  static void on_process_ended(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data);
  static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, WebKitHitTestResult*, gpointer);

  // bridge.cpp: messages between the page and the shell.
  static gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                             gpointer data);
  static void on_answer(GObject* source, GAsyncResult* result, gpointer data);

  // save_dialog.cpp: the last window went, so every open dialog is answered.
  void close_dialogs();
};

}  // namespace norla::platform::gtk
