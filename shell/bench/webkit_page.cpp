// A generic WebKitGTK 6.0 page runner for benchmarks of interface code.
//
//   bench_webkit_page <data-dir> <url> [timeout-seconds]
//
// Loads <url> in a window whose network session keeps its website data under
// <data-dir>/data, so IndexedDB survives between runs on the same directory.
// Every message the page posts to `webkit.messageHandlers.bench` goes to
// stdout, one line each. A message beginning with "sync" is answered only
// after one line arrives on stdin: the driver can sample the processes at
// that point while the page waits. A message beginning with "done" ends the
// run with status 0; the timeout ends it with status 2.
#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

struct Run {
  GtkApplication* app = nullptr;
  std::string data_dir;
  std::string url;
  guint timeout_s = 600;
  int status = 0;
};

std::string message_text(JSCValue* message) {
  char* text = jsc_value_to_string(message);
  std::string out = text ? text : "";
  g_free(text);
  return out;
}

gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer data) {
  auto* run = static_cast<Run*>(data);
  const std::string text = message_text(message);
  std::fprintf(stdout, "%s\n", text.c_str());
  std::fflush(stdout);
  if (text.rfind("sync", 0) == 0) {
    // Blocks the UI process only; the page awaits the reply meanwhile.
    char line[256];
    if (!std::fgets(line, sizeof line, stdin)) line[0] = '\0';
  }
  JSCValue* v = jsc_value_new_null(jsc_value_get_context(message));
  webkit_script_message_reply_return_value(reply, v);
  g_object_unref(v);
  if (text.rfind("done", 0) == 0) {
    run->status = 0;
    g_application_quit(G_APPLICATION(run->app));
  }
  return TRUE;
}

gboolean on_timeout(gpointer data) {
  auto* run = static_cast<Run*>(data);
  std::fprintf(stderr, "webkit_page: no \"done\" within %u s\n", run->timeout_s);
  run->status = 2;
  g_application_quit(G_APPLICATION(run->app));
  return G_SOURCE_REMOVE;
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* run = static_cast<Run*>(data);
  std::fprintf(stderr, "webkit_page: web process ended (%s)\n",
               reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "memory limit" : "crash");
  run->status = 3;
  g_application_quit(G_APPLICATION(run->app));
}

void on_activate(GtkApplication* app, gpointer data) {
  auto* run = static_cast<Run*>(data);
  const std::string data_path = run->data_dir + "/data";
  const std::string cache_path = run->data_dir + "/cache";
  WebKitNetworkSession* session = webkit_network_session_new(data_path.c_str(), cache_path.c_str());

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "bench", nullptr);
  g_signal_connect(ucm, "script-message-with-reply-received::bench", G_CALLBACK(on_message), run);

  auto* view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "network-session", session, "user-content-manager", ucm, nullptr));
  g_object_unref(ucm);
  g_object_unref(session);
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), run);

  GtkWidget* window = gtk_application_window_new(app);
  gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
  gtk_window_set_child(GTK_WINDOW(window), GTK_WIDGET(view));
  webkit_web_view_load_uri(view, run->url.c_str());
  gtk_window_present(GTK_WINDOW(window));
  g_timeout_add_seconds(run->timeout_s, on_timeout, run);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <data-dir> <url> [timeout-seconds]\n", argv[0]);
    return 1;
  }
  Run run;
  run.data_dir = argv[1];
  run.url = argv[2];
  if (argc > 3) run.timeout_s = static_cast<guint>(std::strtoul(argv[3], nullptr, 10));
  run.app = gtk_application_new("org.norla.bench.webkit", G_APPLICATION_NON_UNIQUE);
  g_signal_connect(run.app, "activate", G_CALLBACK(on_activate), &run);
  // GTK must not see our arguments.
  g_application_run(G_APPLICATION(run.app), 0, nullptr);
  g_object_unref(run.app);
  return run.status;
}
