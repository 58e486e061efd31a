#include "platform/gtk/gtk_shell.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <random>

#include "platform/gtk/shell_impl.h"

// The application: start, main loop, main-thread posting, the desktop's
// theme, and what happens when the last window goes.

namespace norla::platform::gtk {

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

// Window backgrounds in the interface's colours, so no other colour shows
// while the page resizes or loads.
void GtkShell::Impl::install_style() {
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
void GtkShell::Impl::on_desktop_scheme(GSettings*, const char*, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  Theme theme = impl->self->desktop_prefers_dark() ? Theme::Dark : Theme::Light;
  for (auto& w : impl->windows)
    if (w->window_ && w->follows_desktop_) w->apply_theme(theme, true);
}

// The last window went: answer what is owed, end the children, refuse more.
void GtkShell::Impl::close() {
  if (closed) return;
  closed = true;
  processes.close();
  close_dialogs();
}

void GtkShell::Impl::on_activate(GApplication*, gpointer data) {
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

// Every launch's command line arrives here: our own first (setup), then
// those later launches hand over before they end.
int GtkShell::Impl::on_command_line(GApplication* app, GApplicationCommandLine* line, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  if (!g_application_command_line_get_is_remote(line)) {
    on_activate(app, data);
    return 0;
  }
  int argc = 0;
  gchar** argv = g_application_command_line_get_arguments(line, &argc);
  std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
  g_strfreev(argv);
  for (auto& w : impl->windows)
    if (w->window_) gtk_window_present(w->window_);
  if (impl->forwarded_launch) impl->forwarded_launch(std::move(args));
  return 0;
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
  auto flags = G_APPLICATION_HANDLES_COMMAND_LINE;
  if (!impl_->options.single_instance) flags = GApplicationFlags(flags | G_APPLICATION_NON_UNIQUE);
  impl_->app = gtk_application_new(impl_->options.identifier.c_str(), flags);
  g_signal_connect(impl_->app, "activate", G_CALLBACK(&Impl::on_activate), impl_.get());
  g_signal_connect(impl_->app, "command-line", G_CALLBACK(&Impl::on_command_line), impl_.get());
  std::vector<char*> argv;
  std::string name = "norla";
  argv.push_back(name.data());
  for (auto& arg : impl_->options.args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  int status = g_application_run(G_APPLICATION(impl_->app), static_cast<int>(argv.size() - 1), argv.data());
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

void GtkShell::quit() {
  post_to_main([impl = impl_.get()] {
    if (impl->app) g_application_quit(G_APPLICATION(impl->app));
  });
}

void GtkShell::on_forwarded_launch(std::function<void(std::vector<std::string> args)> listener) {
  impl_->forwarded_launch = std::move(listener);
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

}  // namespace norla::platform::gtk
