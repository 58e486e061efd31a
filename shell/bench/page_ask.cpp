// The shell → page → shell round trip of a relayed tool call, without HTTP:
// the main thread calls the page's ask entry with one asynchronous function
// call and times it until its reply is back, as the MCP relay does.
//
//   bench_page_ask bare|app [calls]
//
// bare: a blank page holding only the bridge and an echo listener;
// app: the real application (its page, store and planner view) plus the same
//      listener, started with the caller's HOME and XDG dirs.
// Rows: "trivial" (a function returning 1: the engine's own round trip) and
// "ask" (the tool-call event answered at once through the bridge), taken in
// alternating rounds so that both see the same machine. Figures only.
#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/run.h"
#include "platform/gtk/bridge_script.h"
#include "platform/gtk/gtk_shell.h"

namespace {

using Clock = std::chrono::steady_clock;

// Answers every relayed call at once; flags the page ready once the planner
// registered its tools (the app) or at once (the bare page).
constexpr const char* kEcho = R"JS(
(() => {
  const ipc = window.__NORLA_IPC__;
  if (!ipc) return;
  ipc.listen("mcp:tool-call", (call) => {
    ipc.invoke("mcp_tool_result", { callId: call.callId, ok: true, payload: JSON.stringify(call.input) });
  });
  const handler = window.webkit.messageHandlers.ipc;
  const proto = Object.getPrototypeOf(handler);
  const post = proto.postMessage;
  proto.postMessage = function (message) {
    if (typeof message === "string" && message.includes('{"cmd":"register_mcp_tools"')) window.__BENCH_READY__ = true;
    return post.call(this, message);
  };
})();
)JS";

struct Bench {
  WebKitWebView* view = nullptr;
  GApplication* app = nullptr;  // bare mode only
  bool bare = false;
  int calls = 1000;
  int round = 0;
  int done_in_round = 0;
  int seq = 0;
  Clock::time_point started;
  std::vector<double> trivial, ask;
  std::string ask_body(int i) const {
    return "return window.__NORLA_ASK__(\"mcp:tool-call\",{\"callId\":\"c" + std::to_string(i) +
           "\",\"name\":\"e2e_echo\",\"input\":{\"i\":" + std::to_string(i) + "}},\"mcp_tool_result\",\"callId\");";
  }
};

constexpr int kRounds = 10;

void next(Bench* b);

void finish(Bench* b) {
  auto show = [](const char* label, std::vector<double>& v) {
    std::sort(v.begin(), v.end());
    auto q = [&](double f) { return v[std::min(v.size() - 1, static_cast<std::size_t>(f * v.size()))]; };
    std::printf("%-8s p50 %7.3f ms  p90 %7.3f ms  p99 %7.3f ms  n=%zu\n", label, q(0.5), q(0.9), q(0.99), v.size());
  };
  std::printf("%s page\n", b->bare ? "bare" : "app");
  show("trivial", b->trivial);
  show("ask", b->ask);
  std::fflush(stdout);
  std::exit(0);
}

void on_done(GObject* source, GAsyncResult* result, gpointer data) {
  auto* b = static_cast<Bench*>(data);
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - b->started).count();
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (error) {
    std::fprintf(stderr, "page_ask: %s\n", error->message);
    std::exit(1);
  }
  g_object_unref(value);
  const bool asking = b->round % 2 == 1;
  if (b->seq > 20) (asking ? b->ask : b->trivial).push_back(ms);  // the first ones warm up
  next(b);
}

void next(Bench* b) {
  const int per_round = b->calls / kRounds;
  if (b->done_in_round == per_round) {
    b->done_in_round = 0;
    if (++b->round == 2 * kRounds) return finish(b);
  }
  ++b->done_in_round;
  ++b->seq;
  const bool asking = b->round % 2 == 1;
  static const char* custom = std::getenv("BENCH_BODY");
  std::string body = !asking ? "return 1;" : custom ? custom : b->ask_body(b->seq);
  GVariant* args = nullptr;
  if (asking && std::getenv("BENCH_ARGS")) {
    // One constant function; the call's own values travel as its arguments.
    body = "return window.__NORLA_ASK__(e, JSON.parse(p), c, k);";
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
    std::string payload = "{\"callId\":\"c" + std::to_string(b->seq) +
                          "\",\"name\":\"e2e_echo\",\"input\":{\"i\":" + std::to_string(b->seq) + "}}";
    g_variant_builder_add(&builder, "{sv}", "e", g_variant_new_string("mcp:tool-call"));
    g_variant_builder_add(&builder, "{sv}", "p", g_variant_new_string(payload.c_str()));
    g_variant_builder_add(&builder, "{sv}", "c", g_variant_new_string("mcp_tool_result"));
    g_variant_builder_add(&builder, "{sv}", "k", g_variant_new_string("callId"));
    args = g_variant_builder_end(&builder);
  }
  b->started = Clock::now();
  webkit_web_view_call_async_javascript_function(b->view, body.c_str(), static_cast<gssize>(body.size()), args, nullptr,
                                                 nullptr, nullptr, on_done, b);
}

void on_ready_check(GObject* source, GAsyncResult* result, gpointer data) {
  auto* b = static_cast<Bench*>(data);
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
  bool ready = value && jsc_value_is_boolean(value) && jsc_value_to_boolean(value);
  if (value) g_object_unref(value);
  if (!ready) {
    g_timeout_add(
        200,
        [](gpointer d) -> gboolean {
          auto* bench = static_cast<Bench*>(d);
          const char* probe = "window.__BENCH_READY__ === true";
          webkit_web_view_evaluate_javascript(bench->view, probe, -1, nullptr, nullptr, nullptr, on_ready_check, bench);
          return G_SOURCE_REMOVE;
        },
        b);
    return;
  }
  // Let the page settle after start-up before measuring.
  g_timeout_add(
      3000,
      [](gpointer d) -> gboolean {
        next(static_cast<Bench*>(d));
        return G_SOURCE_REMOVE;
      },
      b);
}

void wait_ready(Bench* b) {
  webkit_web_view_evaluate_javascript(b->view, "false", -1, nullptr, nullptr, nullptr, on_ready_check, b);
}

gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer) {
  JSCValue* v = jsc_value_new_null(jsc_value_get_context(message));
  webkit_script_message_reply_return_value(reply, v);
  g_object_unref(v);
  return TRUE;
}

void on_activate(GtkApplication* app, gpointer data) {
  auto* b = static_cast<Bench*>(data);
  std::string bridge = norla::platform::gtk::kBridgeScript;
  bridge.replace(bridge.find("@NORLA_KEY@"), 11, "k");
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  for (const std::string& source : {bridge, std::string(kEcho) + "window.__BENCH_READY__ = true;"}) {
    WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, script);
    webkit_user_script_unref(script);
  }
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "ipc", nullptr);
  g_signal_connect(ucm, "script-message-with-reply-received::ipc", G_CALLBACK(on_message), nullptr);
  b->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", ucm, nullptr));
  g_object_unref(ucm);
  GtkWidget* window = gtk_application_window_new(app);
  gtk_window_set_default_size(GTK_WINDOW(window), 1200, 800);
  gtk_window_set_child(GTK_WINDOW(window), GTK_WIDGET(b->view));
  webkit_web_view_load_html(b->view, "<!doctype html><html><body><h1>bare</h1></body></html>", "https://bare.invalid/");
  gtk_window_present(GTK_WINDOW(window));
  wait_ready(b);
}

}  // namespace

int main(int argc, char** argv) {
  static Bench bench;
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s bare|app [calls]\n", argv[0]);
    return 1;
  }
  bench.bare = std::string(argv[1]) == "bare";
  if (argc > 2) bench.calls = std::atoi(argv[2]);
  if (bench.bare) {
    GtkApplication* app = gtk_application_new("org.norla.bench.ask", G_APPLICATION_NON_UNIQUE);
    g_signal_connect(app, "activate", G_CALLBACK(on_activate), &bench);
    return g_application_run(G_APPLICATION(app), 0, nullptr);
  }
  norla::app::RunHooks hooks;
  hooks.extra_script = kEcho;
  hooks.after_setup = [](norla::platform::AppShell& shell) {
    bench.view = dynamic_cast<norla::platform::gtk::GtkShell&>(shell).web_view("main");
    wait_ready(&bench);
  };
  return norla::app::run(hooks);
}
