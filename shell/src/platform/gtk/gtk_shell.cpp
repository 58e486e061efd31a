#include "platform/gtk/gtk_shell.h"

#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <optional>
#include <random>
#include <thread>

#include "base/log.h"
#include "platform/gtk/bridge_script.h"
#include "platform/gtk/page_link.h"
#include "platform/reveal.h"
#include "platform/uploads.h"

namespace norla::platform::gtk {
namespace {

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

std::string scheme_of(std::string_view url) {
  auto colon = url.find(':');
  if (colon == std::string_view::npos) return {};
  std::string scheme(url.substr(0, colon + 1));
  for (auto& c : scheme) c = static_cast<char>(g_ascii_tolower(c));
  return scheme;
}

bool openable(std::string_view url) {
  auto scheme = scheme_of(url);
  return scheme == "http:" || scheme == "https:" || scheme == "mailto:" || scheme == "tel:";
}

// 128 bits from the system's random source, as hex.
std::string random_key() {
  std::random_device device;
  std::string key;
  for (int i = 0; i < 4; ++i) {
    char part[9];
    std::snprintf(part, sizeof part, "%08x", static_cast<unsigned>(device()));
    key += part;
  }
  return key;
}

GdkRGBA rgba(uint32_t rgb) {
  return GdkRGBA{((rgb >> 16) & 0xff) / 255.0f, ((rgb >> 8) & 0xff) / 255.0f, (rgb & 0xff) / 255.0f, 1.0f};
}

}  // namespace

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

  static void on_notify(GObject*, GParamSpec* spec, GtkWindowImpl* self) {
    if (!self->window_) return;
    std::string_view name = spec->name;
    if (name == "fullscreened")
      self->fire(gtk_window_is_fullscreen(self->window_) ? WindowEvent::EnteredFullScreen
                                                         : WindowEvent::ExitedFullScreen);
    else if (name == "is-active")
      self->fire(gtk_window_is_active(self->window_) ? WindowEvent::FocusGained : WindowEvent::FocusLost);
    else
      self->fire(WindowEvent::Resized);
  }

  void start_drag() override {
    if (!window_ || !press_device_) return;
    GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window_));
    if (!surface || !GDK_IS_TOPLEVEL(surface)) return;
    gdk_toplevel_begin_move(GDK_TOPLEVEL(surface), press_device_, press_button_, press_x_, press_y_, press_time_);
  }

  void toggle_maximize() override {
    if (!window_) return;
    if (gtk_window_is_maximized(window_))
      gtk_window_unmaximize(window_);
    else
      gtk_window_maximize(window_);
  }

  bool is_maximized() const override { return window_ && gtk_window_is_maximized(window_); }

  // Remembers the last button press so a drag region can hand it to the window manager.
  static void on_pressed(GtkGestureClick* gesture, int, double x, double y, GtkWindowImpl* self) {
    if (!self->window_) return;
    auto* controller = GTK_EVENT_CONTROLLER(gesture);
    GdkDevice* device = gtk_event_controller_get_current_event_device(controller);
    if (self->press_device_) g_object_unref(self->press_device_);
    self->press_device_ = device ? GDK_DEVICE(g_object_ref(device)) : nullptr;
    self->press_button_ = static_cast<int>(gtk_gesture_single_get_current_button(GTK_GESTURE_SINGLE(gesture)));
    self->press_time_ = gtk_event_controller_get_current_event_time(controller);
    graphene_point_t in{static_cast<float>(x), static_cast<float>(y)}, out{};
    double sx = 0, sy = 0;
    if (gtk_widget_compute_point(GTK_WIDGET(self->view_), GTK_WIDGET(self->window_), &in, &out)) {
      gtk_native_get_surface_transform(GTK_NATIVE(self->window_), &sx, &sy);
      self->press_x_ = out.x + sx;
      self->press_y_ = out.y + sy;
    }
  }

  // Whether a message starts with this window's key: a text that begins with
  // it, or an array whose first element is it.
  bool keyed(JSCValue* message) const {
    JSCValue* head = message;
    if (jsc_value_is_array(message))
      head = jsc_value_object_get_property_at_index(message, 0);
    else if (!jsc_value_is_string(message))
      return false;
    bool ok = false;
    if (jsc_value_is_string(head)) {
      char* text = jsc_value_to_string(head);
      ok = text && (jsc_value_is_array(message) ? key_ == text : std::string_view(text).substr(0, key_.size()) == key_);
      g_free(text);
    }
    if (head != message) g_object_unref(head);
    return ok;
  }

  // The window is being destroyed: nothing may reach it from now on.
  static void on_destroy(GtkWidget*, GtkWindowImpl* self);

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

namespace {

// The text of a string value; empty for any other value.
std::string text_of(JSCValue* value) {
  std::string out;
  if (jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    if (text) out = text;
    g_free(text);
  }
  return out;
}

std::string string_at(JSCValue* array, guint index) {
  JSCValue* value = jsc_value_object_get_property_at_index(array, index);
  std::string out = text_of(value);
  g_object_unref(value);
  return out;
}

// {argument: upload id} as pairs; false when it is no such object.
bool upload_refs(JSCValue* refs, std::vector<std::pair<std::string, std::string>>& out) {
  if (!jsc_value_is_object(refs)) return false;
  char** keys = jsc_value_object_enumerate_properties(refs);
  bool ok = true;
  for (char** key = keys; key && *key; ++key) {
    JSCValue* ref = jsc_value_object_get_property(refs, *key);
    char* id = jsc_value_is_string(ref) ? jsc_value_to_string(ref) : nullptr;
    g_object_unref(ref);
    if (!id)
      ok = false;
    else
      out.emplace_back(*key, id);
    g_free(id);
  }
  g_strfreev(keys);
  return ok;
}

}  // namespace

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
  GSettings* desktop_interface = nullptr;  // null where the desktop has no such schema
  bool styled = false;
  bool closed = false;  // the window is gone: the shell only winds down from here
  std::vector<std::unique_ptr<OpenDialog>> dialogs;
  Processes processes;
  std::unique_ptr<PageLinkHost> page_link;

  // Window backgrounds in the interface's colours, so no other colour shows
  // while the page resizes or loads.
  void install_style() {
    if (styled) return;
    styled = true;
    char css[160];
    std::snprintf(css, sizeof css,
                  "window.norla-window.dark { background-color: #%06x; }"
                  "window.norla-window.light { background-color: #%06x; }",
                  options.dark_background & 0xffffff, options.light_background & 0xffffff);
    GtkCssProvider* provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider, css, -1);
    gtk_style_context_add_provider_for_display(gdk_display_get_default(), GTK_STYLE_PROVIDER(provider),
                                               GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(provider);
    if (GSettingsSchemaSource* source = g_settings_schema_source_get_default()) {
      if (GSettingsSchema* schema = g_settings_schema_source_lookup(source, "org.gnome.desktop.interface", TRUE)) {
        if (g_settings_schema_has_key(schema, "color-scheme")) {
          desktop_interface = g_settings_new("org.gnome.desktop.interface");
          g_signal_connect(desktop_interface, "changed::color-scheme", G_CALLBACK(&Impl::on_desktop_scheme), this);
        }
        g_settings_schema_unref(schema);
      }
    }
  }

  // Windows in "system" mode follow the desktop; the page's colour-scheme
  // query follows the window and re-applies its own theme.
  static void on_desktop_scheme(GSettings*, const char*, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    Theme theme = impl->self->desktop_prefers_dark() ? Theme::Dark : Theme::Light;
    for (auto& w : impl->windows)
      if (w->window_ && w->follows_desktop_) w->apply_theme(theme, true);
  }

  bool trusted(const char* uri) const {
    if (!uri) return false;
    for (const auto& origin : options.trusted_origins)
      if (uri == origin || starts_with(uri, origin + "/")) return true;
    return false;
  }

  // The last window went: answer what is owed, end the children, refuse more.
  void close() {
    if (closed) return;
    closed = true;
    processes.close();
    auto owed = std::move(dialogs);
    for (auto& open : owed) {
      g_signal_handlers_disconnect_by_data(open->dialog, open.get());
      gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(open->dialog));
      g_object_unref(open->dialog);
      open->done(make_error("the window was closed"));
    }
  }

  void register_scheme() {
    if (scheme_registered) return;
    scheme_registered = true;
    WebKitWebContext* context = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(context, options.app_scheme.c_str(), &Impl::on_scheme_request, this,
                                           nullptr);
    // Without these the scheme's top-level loads skip the handler, and the
    // page would not be a secure context.
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, options.app_scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, options.app_scheme.c_str());
  }

  WebKitNetworkSession* network_session() {
    if (session) return session;
    const auto& dir = self->app_data_dir();
    if (dir.empty()) return session = WEBKIT_NETWORK_SESSION(g_object_ref(webkit_network_session_get_default()));
    auto data = (dir / "webview" / "data").string();
    auto cache = (dir / "webview" / "cache").string();
    return session = webkit_network_session_new(data.c_str(), cache.c_str());
  }

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    const char* path = webkit_uri_scheme_request_get_path(request);
    auto served = impl->assets(path ? path : "/");
    if (!served) {
      GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, served.error().message.c_str());
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    auto* body = new std::string(std::move(served->body));
    GBytes* bytes = g_bytes_new_with_free_func(
        body->data(), body->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit_uri_scheme_response_set_content_type(response, served->content_type.c_str());
    // Once headers are set, the content type must be among them too or scripts
    // are refused under nosniff.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", served->content_type.c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    if (served->csp) soup_message_headers_append(headers, "Content-Security-Policy", served->csp->c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  static void refuse(WebKitScriptMessageReply* reply, const std::string& message) {
    webkit_script_message_reply_return_error_message(reply, message.c_str());
  }

  static gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                             gpointer data) {
    auto* window = static_cast<GtkWindowImpl*>(data);
    Impl* impl = window->shell_;
    if (!window->view_ || impl->closed) {
      refuse(reply, "the window was closed");
      return TRUE;
    }
    // Only our own pages may reach native commands, and of those only the top
    // frame, whose bridge alone knows the window's key.
    if (!impl->trusted(webkit_web_view_get_uri(window->view_)) || !window->keyed(message)) {
      refuse(reply, "this page may not call the Norla shell");
      return TRUE;
    }
    PageRequest request;
    std::string text;
    if (jsc_value_is_array(message)) {
      text = string_at(message, 1);
      if (text == "bytes") {
        // [key, "bytes", upload id, base64 piece]: kept until its request names it.
        // The piece is decoded where WebKit put it: a copy of megabytes per
        // piece costs fresh pages every time.
        JSCValue* piece_value = jsc_value_object_get_property_at_index(message, 3);
        char* piece = jsc_value_is_string(piece_value) ? jsc_value_to_string(piece_value) : nullptr;
        g_object_unref(piece_value);
        Result<void> added = make_error("malformed request");
        if (piece) added = window->uploads_.add(string_at(message, 2), piece);
        g_free(piece);
        if (!added) {
          refuse(reply, added.error().message);
          return TRUE;
        }
        JSCValue* null = jsc_value_new_null(jsc_value_get_context(message));
        webkit_script_message_reply_return_value(reply, null);
        g_object_unref(null);
        return TRUE;
      }
      // [key, request text, {argument: upload id}]
      std::vector<std::pair<std::string, std::string>> refs;
      JSCValue* refs_value = jsc_value_object_get_property_at_index(message, 2);
      bool well_formed = upload_refs(refs_value, refs);
      g_object_unref(refs_value);
      auto taken = window->uploads_.take(refs);
      if (!well_formed || !taken) {
        refuse(reply, "malformed request");
        return TRUE;
      }
      request.bytes = std::move(taken).value();
    } else {
      // key + request text
      char* raw = jsc_value_to_string(message);
      if (raw) text.assign(raw + window->key_.size());
      g_free(raw);
    }
    if (text.empty()) {
      refuse(reply, "malformed request");
      return TRUE;
    }
    request.text = text;
    webkit_script_message_reply_ref(reply);
    JSCContext* context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)));
    std::shared_ptr<WindowSlot> slot = window->slot_;
    impl->requests(std::move(request), WindowRef(slot), [impl, reply, context, slot](Result<std::string> answer) {
      auto shared = std::make_shared<Result<std::string>>(std::move(answer));
      impl->self->post_to_main([reply, context, shared, slot] {
        // A window that went meanwhile has no page left to answer.
        if (slot->window) {
          if (shared->ok()) {
            JSCValue* value = jsc_value_new_string(context, shared->value().c_str());
            webkit_script_message_reply_return_value(reply, value);
            g_object_unref(value);
          } else {
            webkit_script_message_reply_return_error_message(reply, shared->error().message.c_str());
          }
        }
        webkit_script_message_reply_unref(reply);
        g_object_unref(context);
      });
    });
    return TRUE;
  }

  // The page's answer to an asked event: the text of one request, taken only
  // if it is the declared command and the window still shows our page.
  static void on_answer(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<AskedEvent> asked(static_cast<AskedEvent*>(data));
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
    // No value: the page went meanwhile. Null: nobody answered this way.
    if (error) g_error_free(error);
    if (!value) return;
    std::string text = text_of(value);
    g_object_unref(value);
    Impl* impl = asked->impl;
    auto* window = static_cast<GtkWindowImpl*>(asked->slot->window);
    if (text.empty() || impl->closed || !window || !window->view_ ||
        !impl->trusted(webkit_web_view_get_uri(window->view_)))
      return;
    Json request = Json::parse(text, nullptr, false);
    auto cmd = request.is_object() ? request.find("cmd") : request.end();
    if (!request.is_object() || cmd == request.end() || !cmd->is_string() ||
        cmd->get_ref<const std::string&>() != asked->command) {
      log::warn("[norla] ignored an answer that is not " + asked->command);
      return;
    }
    PageRequest page_request;
    page_request.text = std::move(text);
    std::string command = asked->command;
    impl->requests(std::move(page_request), WindowRef(asked->slot), [command](Result<std::string> answer) {
      if (!answer) log::warn("[norla] " + command + " failed: " + answer.error().message);
    });
  }

  // A page whose process crashed or outgrew its memory comes back (and with
  // it the planner and the agents' tools), unless it keeps ending.
  static void on_process_ended(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto* window = static_cast<GtkWindowImpl*>(data);
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API || window->shell_->closed) return;
    const char* what = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "exceeded its memory limit" : "crashed";
    auto now = std::chrono::steady_clock::now();
    auto& recent = window->crash_reloads_;
    while (!recent.empty() && now - recent.front() > std::chrono::minutes(1)) recent.pop_front();
    if (recent.size() >= 3) {
      log::error(std::string("[norla] the page's process ") + what + " a fourth time within a minute; not reloading");
      return;
    }
    recent.push_back(now);
    log::warn(std::string("[norla] the page's process ") + what + "; reloading the page");
    webkit_web_view_reload(view);
  }

  // Our pages stay in the view; web links open in the default browser.
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
      return FALSE;
    auto* impl = static_cast<Impl*>(data);
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        (impl->trusted(uri) || (uri && std::string_view(uri) == "about:blank")))
      return FALSE;
    webkit_policy_decision_ignore(decision);
    if (uri && openable(uri) && webkit_navigation_action_is_user_gesture(action)) {
      if (auto opened = impl->self->open_url(uri); !opened) log::warn(opened.error().message);
    }
    return TRUE;
  }

  static void on_activate(GApplication*, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    if (!impl->setup) return;  // activated again (a second launch): nothing more to set up
    auto setup = std::move(impl->setup);
    impl->setup = nullptr;
    if (auto done = setup(); !done) {
      impl->fatal = done.error().message;
      for (auto& w : impl->windows)
        if (w->window_) gtk_window_destroy(w->window_);
      g_application_quit(G_APPLICATION(impl->app));
    }
  }
};

void GtkWindowImpl::apply_theme(Theme theme, bool follows_desktop) {
  follows_desktop_ = follows_desktop;
  if (!window_) return;
  const bool dark = theme == Theme::Dark;
  GdkRGBA color = rgba(dark ? shell_->options.dark_background : shell_->options.light_background);
  if (view_) webkit_web_view_set_background_color(view_, &color);
  // The whole application has one window, so the app-wide preference is the window's.
  if (GtkSettings* settings = gtk_settings_get_default())
    g_object_set(settings, "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
  gtk_widget_remove_css_class(GTK_WIDGET(window_), dark ? "light" : "dark");
  gtk_widget_add_css_class(GTK_WIDGET(window_), dark ? "dark" : "light");
}

void GtkWindowImpl::on_destroy(GtkWidget*, GtkWindowImpl* self) {
  self->window_ = nullptr;
  self->view_ = nullptr;
  self->slot_->window = nullptr;
  self->listener_ = nullptr;
  self->uploads_.clear();
  GtkShell::Impl* impl = self->shell_;
  bool any = false;
  for (auto& w : impl->windows) any = any || w->window_;
  if (!any) impl->close();
}

GtkShell::GtkShell(ShellOptions options, RequestHandler requests, AssetHandler assets)
    : impl_(std::make_unique<Impl>()) {
  impl_->self = this;
  impl_->options = std::move(options);
  impl_->requests = std::move(requests);
  impl_->assets = std::move(assets);
}

GtkShell::~GtkShell() {
  // Whatever is still queued finds the shell closed and only lets go of what it holds.
  impl_->close();
  while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
  impl_->windows.clear();
  if (impl_->desktop_interface) g_object_unref(impl_->desktop_interface);
  if (impl_->session) g_object_unref(impl_->session);
  if (impl_->app) g_object_unref(impl_->app);
  impl_->page_link.reset();
}

int GtkShell::run(std::function<Result<void>()> setup) {
  impl_->setup = std::move(setup);
  impl_->app = gtk_application_new(impl_->options.identifier.c_str(), G_APPLICATION_NON_UNIQUE);
  g_signal_connect(impl_->app, "activate", G_CALLBACK(&Impl::on_activate), impl_.get());
  int status = g_application_run(G_APPLICATION(impl_->app), 0, nullptr);
  impl_->close();
  if (impl_->fatal) {
    std::fprintf(stderr, "%s\n", impl_->fatal->c_str());
    return 1;
  }
  return status;
}

void GtkShell::wind_down(std::function<void()> stop) {
  impl_->close();
  std::atomic<bool> stopped = false;
  std::thread stopper([&] {
    stop();
    stopped = true;
    g_main_context_wakeup(nullptr);
  });
  // Workers may still post (an answer, a dialog request): serve them here,
  // on the main thread, until they have all ended.
  while (!stopped) g_main_context_iteration(nullptr, TRUE);
  stopper.join();
  while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
}

Result<Window*> GtkShell::create_window(const WindowOptions& options) {
  if (!impl_->app || impl_->closed) return make_error("the application is not running");
  impl_->register_scheme();

  auto window = std::make_unique<GtkWindowImpl>(impl_.get(), options.label);
  window->slot_->shell = this;
  window->key_ = random_key();
  std::string bridge = kBridgeScript;
  bridge.replace(bridge.find("@NORLA_KEY@"), 11, window->key_);
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  WebKitUserScript* script = webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, script);
  webkit_user_script_unref(script);
  if (!impl_->options.extra_script.empty()) {
    WebKitUserScript* extra =
        webkit_user_script_new(impl_->options.extra_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, extra);
    webkit_user_script_unref(extra);
  }
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "ipc", nullptr)) {
    g_object_unref(ucm);
    return make_error("failed to register the IPC message handler");
  }
  g_signal_connect(ucm, "script-message-with-reply-received::ipc", G_CALLBACK(&Impl::on_message), window.get());

  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "network-session", impl_->network_session(),
                                            "user-content-manager", ucm, nullptr));
  g_object_unref(ucm);
  if (!view) return make_error("failed to create the webview");
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(settings, impl_->options.developer_extras);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  g_signal_connect(view, "decide-policy", G_CALLBACK(&Impl::on_decide_policy), impl_.get());
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(&Impl::on_process_ended), window.get());
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                     // A page that goes away mid-upload leaves nothing behind.
                     if (event == WEBKIT_LOAD_STARTED) static_cast<GtkWindowImpl*>(data)->uploads_.clear();
                   }),
                   window.get());

  GtkGesture* press = gtk_gesture_click_new();
  gtk_gesture_single_set_button(GTK_GESTURE_SINGLE(press), 0);
  gtk_event_controller_set_propagation_phase(GTK_EVENT_CONTROLLER(press), GTK_PHASE_CAPTURE);
  g_signal_connect(press, "pressed", G_CALLBACK(&GtkWindowImpl::on_pressed), window.get());
  gtk_widget_add_controller(GTK_WIDGET(view), GTK_EVENT_CONTROLLER(press));

  GtkWidget* gtk_window = gtk_application_window_new(impl_->app);
  gtk_window_set_title(GTK_WINDOW(gtk_window), options.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(gtk_window), options.width, options.height);
  gtk_widget_set_size_request(gtk_window, options.min_width, options.min_height);
  gtk_window_set_child(GTK_WINDOW(gtk_window), GTK_WIDGET(view));

  impl_->install_style();
  gtk_widget_add_css_class(gtk_window, "norla-window");
  for (const char* property : {"notify::default-width", "notify::default-height", "notify::maximized",
                               "notify::fullscreened", "notify::is-active"})
    g_signal_connect(gtk_window, property, G_CALLBACK(&GtkWindowImpl::on_notify), window.get());

  g_signal_connect(gtk_window, "destroy", G_CALLBACK(&GtkWindowImpl::on_destroy), window.get());

  window->window_ = GTK_WINDOW(gtk_window);
  window->view_ = view;
  window->slot_->window = window.get();
  window->apply_theme(Theme::Dark, false);
  webkit_web_view_load_uri(view, options.url.c_str());
  gtk_window_present(GTK_WINDOW(gtk_window));

  Window* handle = window.get();
  impl_->windows.push_back(std::move(window));
  for (auto& listener : impl_->created_listeners) listener(*handle);
  return handle;
}

void GtkShell::emit(std::string_view event, const Json& payload) {
  std::string script = "window.__NORLA_EMIT__ && window.__NORLA_EMIT__(" + Json(event).dump() + "," +
                       payload.dump(-1, ' ', false, Json::error_handler_t::replace) + ")";
  post_to_main([impl = impl_.get(), script = std::move(script)] {
    for (auto& w : impl->windows) {
      if (!w->view_ || !impl->trusted(webkit_web_view_get_uri(w->view_))) continue;
      webkit_web_view_evaluate_javascript(w->view_, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                          nullptr, nullptr, nullptr, nullptr);
    }
  });
}

// An answer sent as a request of its own adds a WebKit message each way to
// the event's own two. Riding on the event's reply instead, a relayed tool
// call woke the web process's threads about 8 times instead of 16 and the
// shell's main thread 4 times instead of 6.5 (measured on this machine).
void GtkShell::emit_answered(std::string_view event, const Json& payload, const std::string& command,
                             const std::string& id_key) {
  // One constant function, the event's values its arguments: the page
  // compiles the function once, not once per call (a bare page answered in
  // about 0.28 ms instead of 0.44).
  static constexpr std::string_view kBody =
      "return window.__NORLA_ASK__ ? window.__NORLA_ASK__(event, JSON.parse(payload), command, idKey) : null;";
  std::string text = payload.dump(-1, ' ', false, Json::error_handler_t::replace);
  post_to_main([impl = impl_.get(), event = std::string(event), text = std::move(text), command, id_key] {
    for (auto& w : impl->windows) {
      if (!w->view_ || !impl->trusted(webkit_web_view_get_uri(w->view_))) continue;
      GVariantBuilder args;
      g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
      g_variant_builder_add(&args, "{sv}", "event", g_variant_new_string(event.c_str()));
      g_variant_builder_add(&args, "{sv}", "payload", g_variant_new_string(text.c_str()));
      g_variant_builder_add(&args, "{sv}", "command", g_variant_new_string(command.c_str()));
      g_variant_builder_add(&args, "{sv}", "idKey", g_variant_new_string(id_key.c_str()));
      auto* asked = new AskedEvent{impl, w->slot_, command};
      webkit_web_view_call_async_javascript_function(w->view_, kBody.data(), static_cast<gssize>(kBody.size()),
                                                     g_variant_builder_end(&args), nullptr, nullptr, nullptr,
                                                     &Impl::on_answer, asked);
    }
  });
}

std::optional<PageLinkEndpoint> GtkShell::take_page_link() {
  if (!impl_->page_link)
    impl_->page_link =
        PageLinkHost::open(webkit_web_context_get_default(), impl_->options.trusted_origins, random_key());
  return impl_->page_link ? impl_->page_link->take() : std::nullopt;
}

bool GtkShell::on_main_thread() const { return std::this_thread::get_id() == impl_->main_thread; }

void GtkShell::post_to_main(std::function<void()> task) {
  if (on_main_thread()) return task();
  // Always queued, never run here: g_main_context_invoke would run it on this
  // worker thread whenever no loop owns the context (after the window closed).
  // Ahead of the loop's other sources: an agent's call waits on each of these
  // hops, and every task is short.
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_HIGH);
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(task)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
}

Processes& GtkShell::processes() { return impl_->processes; }

Window* GtkShell::window(std::string_view label) {
  for (auto& w : impl_->windows)
    if (w->label_ == label && w->window_) return w.get();
  return nullptr;
}

void GtkShell::quit() {
  post_to_main([impl = impl_.get()] {
    if (impl->app) g_application_quit(G_APPLICATION(impl->app));
  });
}

void GtkShell::on_window_created(std::function<void(Window&)> listener) {
  impl_->created_listeners.push_back(std::move(listener));
}

bool GtkShell::desktop_prefers_dark() const {
  if (impl_->desktop_interface) {
    char* scheme = g_settings_get_string(impl_->desktop_interface, "color-scheme");
    std::string_view value = scheme ? scheme : "";
    bool decided = value == "prefer-dark" || value == "prefer-light";
    bool dark = value == "prefer-dark";
    g_free(scheme);
    if (decided) return dark;
  }
  // No stated preference: a dark GTK theme is the desktop's choice.
  char* theme_name = nullptr;
  if (GtkSettings* settings = gtk_settings_get_default())
    g_object_get(settings, "gtk-theme-name", &theme_name, nullptr);
  char* lower = theme_name ? g_ascii_strdown(theme_name, -1) : nullptr;
  bool dark = lower && g_str_has_suffix(lower, "-dark");
  g_free(lower);
  g_free(theme_name);
  return dark;
}

void GtkShell::show_save_dialog(const SaveDialogOptions& options, std::function<void(SaveChoice)> done) {
  GtkWindow* parent = nullptr;
  for (auto& w : impl_->windows)
    if (w->window_) parent = parent ? parent : w->window_;
  if (impl_->closed || !parent) return done(make_error("the window was closed"));
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new("Save", parent, GTK_FILE_CHOOSER_ACTION_SAVE, "_Save", "_Cancel");
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  GtkFileFilter* filter = gtk_file_filter_new();
  gtk_file_filter_set_name(filter, options.filter_name.c_str());
  gtk_file_filter_add_suffix(filter, options.extension.c_str());
  gtk_file_chooser_add_filter(chooser, filter);
  gtk_file_chooser_set_filter(chooser, filter);
  g_object_unref(filter);
  gtk_file_chooser_set_current_name(chooser, options.proposed_name.c_str());
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);

  auto open = std::make_unique<OpenDialog>();
  open->dialog = dialog;
  open->done = std::move(done);
  auto on_response = +[](GtkNativeDialog* native, int response, gpointer data) {
    auto* open = static_cast<OpenDialog*>(data);
    Impl* impl = static_cast<Impl*>(g_object_get_data(G_OBJECT(native), "norla-shell"));
    SaveChoice choice = std::optional<std::filesystem::path>{};
    if (response == GTK_RESPONSE_ACCEPT) {
      GFile* file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(native));
      char* path = file ? g_file_get_path(file) : nullptr;
      if (path) {
        choice = std::optional<std::filesystem::path>(path);
      } else {
        char* uri = file ? g_file_get_uri(file) : nullptr;
        choice = make_error(std::string("invalid save path: ") + (uri ? uri : "no file was chosen") +
                            " is not a local file");
        g_free(uri);
      }
      g_free(path);
      if (file) g_object_unref(file);
    }
    // Off the list first: the answer is given once, here or on close.
    std::unique_ptr<OpenDialog> owned;
    for (auto it = impl->dialogs.begin(); it != impl->dialogs.end(); ++it)
      if (it->get() == open) {
        owned = std::move(*it);
        impl->dialogs.erase(it);
        break;
      }
    if (!owned) return;
    g_signal_handlers_disconnect_by_data(native, open);
    g_object_unref(native);
    owned->done(std::move(choice));
  };
  g_object_set_data(G_OBJECT(dialog), "norla-shell", impl_.get());
  g_signal_connect(dialog, "response", G_CALLBACK(on_response), open.get());
  impl_->dialogs.push_back(std::move(open));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

WebKitWebView* GtkShell::web_view(std::string_view label) {
  for (auto& w : impl_->windows)
    if (w->label_ == label) return w->view_;
  return nullptr;
}

Result<void> GtkShell::open_url(const std::string& url) {
  // Only web, mail and phone addresses: a page must never launch local files or programs.
  if (!openable(url))
    return make_error("refused to open \"" + url + "\": only http, https, mailto and tel addresses open");
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
    std::string message = error ? error->message : "failed to open " + url;
    if (error) g_error_free(error);
    return make_error(message);
  }
  return Ok{};
}

namespace {

Result<void> launch_folder(const std::filesystem::path& folder) {
  GFile* file = g_file_new_for_path(folder.c_str());
  char* uri = g_file_get_uri(file);
  GError* error = nullptr;
  bool ok = g_app_info_launch_default_for_uri(uri, nullptr, &error);
  std::string message = error ? error->message : "failed to open " + folder.string();
  if (error) g_error_free(error);
  g_free(uri);
  g_object_unref(file);
  if (!ok) return make_error(message);
  return Ok{};
}

// Asks the file manager to select the item (org.freedesktop.FileManager1).
bool show_in_file_manager(const std::filesystem::path& item) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    if (error) g_error_free(error);
    return false;
  }
  GFile* file = g_file_new_for_path(item.c_str());
  char* uri = g_file_get_uri(file);
  const char* uris[] = {uri, nullptr};
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1", "ShowItems",
      g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
  g_free(uri);
  g_object_unref(file);
  g_object_unref(bus);
  if (error) g_error_free(error);
  if (!reply) return false;
  g_variant_unref(reply);
  return true;
}

}  // namespace

Result<void> GtkShell::reveal_item(const std::filesystem::path& path) {
  // The page must never launch a file or a program: only folders are opened,
  // and a file is shown selected by the file manager or by opening its folder.
  auto target = reveal_target(path);
  if (!target) return std::move(target).take_error();
  if (target->select && show_in_file_manager(target->item)) return Ok{};
  return launch_folder(target->folder);
}

}  // namespace norla::platform::gtk
