// The application for the desktop interface tests: the real start-up, window,
// page and MCP endpoint, plus a line protocol on standard input through which
// the test reads the page and resizes the window. Keys and clicks come from
// outside (xdotool), as a user's do, so they pass through GTK and WebKit.
//
//   in:  "<id> eval <JSON text of an async function body>"
//   out: "UI <id> ok <JSON of the awaited result>" or "UI <id> error <message>"
//   in:  "<id> size <width> <height>"  (the window's default size; answered "ok null")
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit/webkit.h>

#include <cstdio>
#include <string>

#include "app/run.h"
#include "base/json.h"
#include "platform/gtk/gtk_shell.h"

namespace {

norla::platform::gtk::GtkShell* g_shell = nullptr;
std::string g_pending;

void answer(const std::string& id, bool ok, const std::string& text) {
  std::printf("UI %s %s %s\n", id.c_str(), ok ? "ok" : "error", text.c_str());
  std::fflush(stdout);
}

void evaluate(const std::string& id, const std::string& body) {
  WebKitWebView* view = g_shell ? g_shell->web_view("main") : nullptr;
  if (!view) return answer(id, false, "no window");
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::string id = *static_cast<std::string*>(data);
        delete static_cast<std::string*>(data);
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (!value) {
          std::string message = error ? error->message : "no value";
          for (auto& c : message)
            if (c == '\n') c = ' ';
          if (error) g_error_free(error);
          return answer(id, false, message);
        }
        char* json = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
        answer(id, true, json ? json : "null");
        g_free(json);
        g_object_unref(value);
      },
      new std::string(id));
}

void resize(const std::string& id, int width, int height) {
  WebKitWebView* view = g_shell ? g_shell->web_view("main") : nullptr;
  if (!view) return answer(id, false, "no window");
  auto* window = GTK_WINDOW(gtk_widget_get_root(GTK_WIDGET(view)));
  gtk_window_unmaximize(window);
  gtk_window_set_default_size(window, width, height);
  answer(id, true, "null");
}

void handle(const std::string& line) {
  auto first = line.find(' ');
  if (first == std::string::npos) return;
  std::string id = line.substr(0, first);
  auto second = line.find(' ', first + 1);
  std::string verb = line.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
  std::string rest = second == std::string::npos ? "" : line.substr(second + 1);
  if (verb == "eval") {
    norla::Json body = norla::Json::parse(rest, nullptr, false);
    if (!body.is_string()) return answer(id, false, "the body must be a JSON string");
    return evaluate(id, body.get<std::string>());
  }
  if (verb == "size") {
    int width = 0, height = 0;
    if (std::sscanf(rest.c_str(), "%d %d", &width, &height) != 2) return answer(id, false, "size <width> <height>");
    return resize(id, width, height);
  }
  answer(id, false, "unknown verb " + verb);
}

gboolean on_input(gint fd, GIOCondition condition, gpointer) {
  char buffer[65536];
  ssize_t n = (condition & G_IO_IN) ? read(fd, buffer, sizeof buffer) : 0;
  if (n <= 0) return G_SOURCE_REMOVE;  // the test went: the window stays until it is stopped
  g_pending.append(buffer, static_cast<size_t>(n));
  for (auto end = g_pending.find('\n'); end != std::string::npos; end = g_pending.find('\n')) {
    std::string line = g_pending.substr(0, end);
    g_pending.erase(0, end + 1);
    handle(line);
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main() {
  norla::app::RunHooks hooks;
  hooks.after_setup = [](norla::platform::AppShell& shell) {
    g_shell = &dynamic_cast<norla::platform::gtk::GtkShell&>(shell);
    g_unix_fd_add(0, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_input, nullptr);
  };
  return norla::app::run(hooks);
}
