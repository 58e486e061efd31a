// The baseline for start-up benchmarks: the smallest WebKitGTK 6.0 program
// that opens a window, loads a page and receives one script message from it.
#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <cstdio>

namespace {

constexpr const char* kPage =
    "<!doctype html><html><body><h1>bare</h1><script>"
    "window.webkit.messageHandlers.ipc.postMessage('first')"
    "</script></body></html>";

gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer) {
  std::fprintf(stderr, "bare: first message\n");
  std::fflush(stderr);
  JSCValue* v = jsc_value_new_null(jsc_value_get_context(message));
  webkit_script_message_reply_return_value(reply, v);
  g_object_unref(v);
  return TRUE;
}

void on_activate(GtkApplication* app, gpointer) {
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "ipc", nullptr);
  g_signal_connect(ucm, "script-message-with-reply-received::ipc", G_CALLBACK(on_message), nullptr);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", ucm, nullptr));
  GtkWidget* window = gtk_application_window_new(app);
  gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
  gtk_window_set_child(GTK_WINDOW(window), GTK_WIDGET(view));
  webkit_web_view_load_html(view, kPage, "https://bare.invalid/");
  gtk_window_present(GTK_WINDOW(window));
}

}  // namespace

int main() {
  GtkApplication* app = gtk_application_new("org.norla.bench.bare", G_APPLICATION_NON_UNIQUE);
  g_signal_connect(app, "activate", G_CALLBACK(on_activate), nullptr);
  int status = g_application_run(G_APPLICATION(app), 0, nullptr);
  g_object_unref(app);
  return status;
}
