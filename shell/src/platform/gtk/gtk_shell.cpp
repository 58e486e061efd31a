#include "platform/gtk/gtk_shell.h"

#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <cstdio>
#include <optional>

#include "base/log.h"
#include "platform/gtk/bridge_script.h"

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

GdkRGBA rgba(uint32_t rgb) {
  return GdkRGBA{((rgb >> 16) & 0xff) / 255.0f, ((rgb >> 8) & 0xff) / 255.0f, (rgb & 0xff) / 255.0f, 1.0f};
}

}  // namespace

class GtkWindowImpl final : public Window {
 public:
  GtkWindowImpl(GtkShell::Impl* shell, std::string label) : shell_(shell), label_(std::move(label)) {}
  ~GtkWindowImpl() override {
    if (press_device_) g_object_unref(press_device_);
  }

  std::string label() const override { return label_; }

  void apply_theme(Theme theme) override {
    GdkRGBA color = rgba(theme == Theme::Dark ? 0x181817 : 0xf9f9f9);
    if (view_) webkit_web_view_set_background_color(view_, &color);
    if (window_) {
      gtk_widget_remove_css_class(GTK_WIDGET(window_), theme == Theme::Dark ? "light" : "dark");
      gtk_widget_add_css_class(GTK_WIDGET(window_), theme == Theme::Dark ? "dark" : "light");
    }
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

  GtkShell::Impl* shell_;
  std::string label_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GdkDevice* press_device_ = nullptr;
  int press_button_ = 1;
  double press_x_ = 0, press_y_ = 0;
  guint32 press_time_ = 0;
};

struct GtkShell::Impl {
  GtkShell* self = nullptr;
  ShellOptions options;
  RequestHandler requests;
  AssetHandler assets;
  GtkApplication* app = nullptr;
  WebKitNetworkSession* session = nullptr;
  std::vector<std::unique_ptr<GtkWindowImpl>> windows;
  std::function<Result<void>()> setup;
  std::optional<std::string> fatal;
  bool scheme_registered = false;

  bool trusted(const char* uri) const {
    if (!uri) return false;
    for (const auto& origin : options.trusted_origins)
      if (uri == origin || starts_with(uri, origin + "/")) return true;
    return false;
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

  static gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                             gpointer data) {
    auto* window = static_cast<GtkWindowImpl*>(data);
    Impl* impl = window->shell_;
    // Only our own pages may reach native commands.
    if (!impl->trusted(webkit_web_view_get_uri(window->view_))) {
      webkit_script_message_reply_return_error_message(reply, "this page may not call the Norla shell");
      return TRUE;
    }
    char* text = jsc_value_to_string(message);
    std::string request = text ? text : "";
    g_free(text);
    webkit_script_message_reply_ref(reply);
    JSCContext* context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)));
    impl->requests(std::move(request), window, [impl, reply, context](Result<std::string> answer) {
      auto shared = std::make_shared<Result<std::string>>(std::move(answer));
      impl->self->post_to_main([reply, context, shared] {
        if (shared->ok()) {
          JSCValue* value = jsc_value_new_string(context, shared->value().c_str());
          webkit_script_message_reply_return_value(reply, value);
          g_object_unref(value);
        } else {
          webkit_script_message_reply_return_error_message(reply, shared->error().message.c_str());
        }
        webkit_script_message_reply_unref(reply);
        g_object_unref(context);
      });
    });
    return TRUE;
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

GtkShell::GtkShell(ShellOptions options, RequestHandler requests, AssetHandler assets)
    : impl_(std::make_unique<Impl>()) {
  impl_->self = this;
  impl_->options = std::move(options);
  impl_->requests = std::move(requests);
  impl_->assets = std::move(assets);
}

GtkShell::~GtkShell() {
  impl_->windows.clear();
  if (impl_->session) g_object_unref(impl_->session);
  if (impl_->app) g_object_unref(impl_->app);
}

int GtkShell::run(std::function<Result<void>()> setup) {
  impl_->setup = std::move(setup);
  impl_->app = gtk_application_new(impl_->options.identifier.c_str(), G_APPLICATION_NON_UNIQUE);
  g_signal_connect(impl_->app, "activate", G_CALLBACK(&Impl::on_activate), impl_.get());
  int status = g_application_run(G_APPLICATION(impl_->app), 0, nullptr);
  if (impl_->fatal) {
    std::fprintf(stderr, "%s\n", impl_->fatal->c_str());
    return 1;
  }
  return status;
}

Result<Window*> GtkShell::create_window(const WindowOptions& options) {
  if (!impl_->app) return make_error("the application is not running");
  impl_->register_scheme();

  auto window = std::make_unique<GtkWindowImpl>(impl_.get(), options.label);
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  WebKitUserScript* script = webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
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

  window->window_ = GTK_WINDOW(gtk_window);
  window->view_ = view;
  window->apply_theme(Theme::Dark);
  webkit_web_view_load_uri(view, options.url.c_str());
  gtk_window_present(GTK_WINDOW(gtk_window));

  Window* handle = window.get();
  impl_->windows.push_back(std::move(window));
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

void GtkShell::post_to_main(std::function<void()> task) {
  // Runs inline when already on the main thread.
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(task)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

Window* GtkShell::window(std::string_view label) {
  for (auto& w : impl_->windows)
    if (w->label_ == label) return w.get();
  return nullptr;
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

Result<void> GtkShell::reveal_item(const std::filesystem::path& path) {
  GFile* folder = g_file_new_for_path(path.parent_path().c_str());
  char* uri = g_file_get_uri(folder);
  GError* error = nullptr;
  bool ok = g_app_info_launch_default_for_uri(uri, nullptr, &error);
  std::string message = error ? error->message : "";
  if (error) g_error_free(error);
  g_free(uri);
  g_object_unref(folder);
  if (!ok) return make_error(message);
  return Ok{};
}

}  // namespace norla::platform::gtk
