// Window and view: creating the window with its webview, the app scheme,
// navigation policy, crash reloads, theme colours and the drag region.

#include <cstdio>

#include "base/log.h"
#include "platform/gtk/bridge_script.h"
#include "platform/gtk/shell_impl.h"

namespace norla::platform::gtk {
namespace {

// WebKit turns keys into editing commands through a hidden text view, whose
// own bindings (Ctrl+. and Ctrl+;) open GTK's emoji chooser over the page,
// which then keeps the keyboard. The page still gets those keys.
void mute_emoji_chooser(WebKitWebView* view) {
  for (GtkWidget* child = gtk_widget_get_first_child(GTK_WIDGET(view)); child;
       child = gtk_widget_get_next_sibling(child)) {
    if (!GTK_IS_TEXT_VIEW(child)) continue;
    auto* text = GTK_TEXT_VIEW(child);
    gtk_text_view_set_input_hints(
        text, static_cast<GtkInputHints>(gtk_text_view_get_input_hints(text) | GTK_INPUT_HINT_NO_EMOJI));
    gtk_widget_action_set_enabled(child, "misc.insert-emoji", FALSE);
  }
}

// The editing commands a text field's menu keeps; everything else WebKit
// offers (Back, Forward, Stop, Reload, emoji, input methods) goes.
bool kept_in_menu(WebKitContextMenuAction action) {
  switch (action) {
    case WEBKIT_CONTEXT_MENU_ACTION_CUT:
    case WEBKIT_CONTEXT_MENU_ACTION_COPY:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
    case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
    case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
    case WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS:
    case WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND:
    case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING:
    case WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING:
      return true;
    default:
      return false;
  }
}

GdkRGBA rgba(uint32_t rgb) {
  return GdkRGBA{((rgb >> 16) & 0xff) / 255.0f, ((rgb >> 8) & 0xff) / 255.0f, (rgb & 0xff) / 255.0f, 1.0f};
}

}  // namespace

void GtkWindowImpl::on_notify(GObject*, GParamSpec* spec, GtkWindowImpl* self) {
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

void GtkWindowImpl::start_drag() {
  if (!window_ || !press_device_) return;
  GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window_));
  if (!surface || !GDK_IS_TOPLEVEL(surface)) return;
  gdk_toplevel_begin_move(GDK_TOPLEVEL(surface), press_device_, press_button_, press_x_, press_y_, press_time_);
}

void GtkWindowImpl::toggle_maximize() {
  if (!window_) return;
  if (gtk_window_is_maximized(window_))
    gtk_window_unmaximize(window_);
  else
    gtk_window_maximize(window_);
}

// Remembers the last button press so a drag region can hand it to the window manager.
void GtkWindowImpl::on_pressed(GtkGestureClick* gesture, int, double x, double y, GtkWindowImpl* self) {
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

void GtkShell::Impl::register_scheme() {
  if (scheme_registered) return;
  scheme_registered = true;
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, options.app_scheme.c_str(), &Impl::on_scheme_request, this, nullptr);
  // Without these the scheme's top-level loads skip the handler, and the
  // page would not be a secure context.
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, options.app_scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, options.app_scheme.c_str());
}

WebKitNetworkSession* GtkShell::Impl::network_session() {
  if (session) return session;
  const auto& dir = self->app_data_dir();
  if (dir.empty()) return session = WEBKIT_NETWORK_SESSION(g_object_ref(webkit_network_session_get_default()));
  auto data = (dir / "webview" / "data").string();
  auto cache = (dir / "webview" / "cache").string();
  return session = webkit_network_session_new(data.c_str(), cache.c_str());
}

void GtkShell::Impl::on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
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

// A page whose process crashed or outgrew its memory comes back (and with
// it the planner and the agents' tools), unless it keeps ending.
void GtkShell::Impl::on_process_ended(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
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
gboolean GtkShell::Impl::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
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

// The page draws its own menus (an item's, a tag's). Of WebKit's, only the
// editing commands of a text field or a selection's Copy are left; where none
// is, nothing shows.
gboolean GtkShell::Impl::on_context_menu(WebKitWebView*, WebKitContextMenu* menu, WebKitHitTestResult*, gpointer) {
  GList* items = g_list_copy(webkit_context_menu_get_items(menu));
  for (GList* at = items; at; at = at->next) {
    auto* item = WEBKIT_CONTEXT_MENU_ITEM(at->data);
    if (!webkit_context_menu_item_is_separator(item) && !kept_in_menu(webkit_context_menu_item_get_stock_action(item)))
      webkit_context_menu_remove(menu, item);
  }
  g_list_free(items);
  // Separators left at either end, or two in a row, go too.
  bool last_was_separator = true;
  items = g_list_copy(webkit_context_menu_get_items(menu));
  for (GList* at = items; at; at = at->next) {
    auto* item = WEBKIT_CONTEXT_MENU_ITEM(at->data);
    bool separator = webkit_context_menu_item_is_separator(item);
    if (separator && (last_was_separator || !at->next))
      webkit_context_menu_remove(menu, item);
    else
      last_was_separator = separator;
  }
  g_list_free(items);
  if (guint n = webkit_context_menu_get_n_items(menu);
      n > 0 && webkit_context_menu_item_is_separator(webkit_context_menu_get_item_at_position(menu, n - 1)))
    webkit_context_menu_remove(menu, webkit_context_menu_get_item_at_position(menu, n - 1));
  return webkit_context_menu_get_n_items(menu) == 0;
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
  if (!impl_->options.developer_extras)
    g_signal_connect(view, "context-menu", G_CALLBACK(&Impl::on_context_menu), nullptr);
  mute_emoji_chooser(view);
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

Window* GtkShell::window(std::string_view label) {
  for (auto& w : impl_->windows)
    if (w->label_ == label && w->window_) return w.get();
  return nullptr;
}

WebKitWebView* GtkShell::web_view(std::string_view label) {
  for (auto& w : impl_->windows)
    if (w->label_ == label) return w->view_;
  return nullptr;
}

}  // namespace norla::platform::gtk
