// The shell for the agent end-to-end tests and the MCP benchmark: the real
// start-up, window, page and MCP endpoint, plus two controls from outside.
//   SIGHUP reloads the page, as a user's reload would. (Not SIGUSR1: WebKit's
//   JavaScriptCore stops threads for its collector with that one, and taking
//   it over deadlocks the process.)
//   NORLA_E2E_CALL_TIMEOUT_MS: a relayed call waits this long for the page
//   instead of 60 s (the tests of calls that time out).
//   NORLA_E2E_ECHO set: the page also offers a tool "e2e_echo" that a script
//   beside the bridge answers straight from the event, without the planner,
//   which measures the bare relay beside the planner's own tools.
//   NORLA_E2E_CONSOLE set: the page's console lines go to standard output,
//   and the save-trouble line's showing and going are logged there, so a
//   test reads what the person sees. With the echo tool too, an echo of
//   { failSaves: true } makes the page's database refuse every write (as a
//   full disk does) until an echo of { failSaves: false }.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <csignal>
#include <cstdlib>

#include "app/run.h"
#include "platform/gtk/gtk_shell.h"

namespace {

// Adds the echo tool to every registration the page makes and answers its
// calls at once; the planner's own "unknown tool" answer to them is held back.
// The bridge object is frozen, so both happen where the bridge hands its
// request text (after the window's key) to WebKit.
constexpr const char* kEcho = R"JS(
(() => {
  const ipc = window.__NORLA_IPC__;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.ipc;
  if (!ipc || !handler) return;
  const proto = Object.getPrototypeOf(handler);
  const post = proto.postMessage;
  const echoed = new Set();
  let key = "";
  proto.postMessage = function (message) {
    if (typeof message === "string") {
      const at = message.indexOf("{");
      key = message.slice(0, at);
      const text = message.slice(at);
      if (text.startsWith('{"cmd":"register_mcp_tools"')) {
        const request = JSON.parse(text);
        request.args.tools.push({ name: "e2e_echo", description: "Echoes its input.", inputSchema: { type: "object", properties: {} } });
        message = key + JSON.stringify(request);
      } else if (text.startsWith('{"cmd":"mcp_tool_result"')) {
        const id = JSON.parse(text).args.callId;
        if (echoed.delete(id)) return Promise.resolve("");
      }
    }
    return post.call(this, message);
  };
  // Answered through the bridge, as the planner answers, but at once; the
  // planner's own answer, which comes later, is the one held back.
  ipc.listen("mcp:tool-call", (call) => {
    if (!call || call.name !== "e2e_echo") return;
    ipc.invoke("mcp_tool_result", { callId: call.callId, ok: true, payload: JSON.stringify(call.input) });
    echoed.add(call.callId);
  });
})();
)JS";

// Logs when the line that says saves keep failing appears and goes, and
// refuses writes on request.
constexpr const char* kWatchSaves = R"JS(
(() => {
  let refusing = false;
  const begin = IDBDatabase.prototype.transaction;
  IDBDatabase.prototype.transaction = function (names, mode, options) {
    if (refusing && mode === "readwrite") throw new DOMException("refused by the test", "QuotaExceededError");
    return begin.call(this, names, mode, options);
  };
  const ipc = window.__NORLA_IPC__;
  if (ipc) {
    ipc.listen("mcp:tool-call", (call) => {
      const input = call && call.name === "e2e_echo" ? call.input : null;
      if (input && typeof input.failSaves === "boolean") refusing = input.failSaves;
    });
  }
  let shown = false;
  const check = () => {
    const now = document.querySelector(".save-trouble") !== null;
    if (now === shown) return;
    shown = now;
    console.log(now ? "[e2e] save trouble shown" : "[e2e] save trouble gone");
  };
  new MutationObserver(check).observe(document, { childList: true, subtree: true });
})();
)JS";

gboolean reload(gpointer data) {
  auto* shell = static_cast<norla::platform::gtk::GtkShell*>(data);
  if (WebKitWebView* view = shell->web_view("main")) webkit_web_view_reload(view);
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main() {
  norla::app::RunHooks hooks;
  const bool console = std::getenv("NORLA_E2E_CONSOLE") != nullptr;
  if (std::getenv("NORLA_E2E_ECHO")) hooks.extra_script = kEcho;
  if (console) hooks.extra_script += kWatchSaves;
  if (const char* ms = std::getenv("NORLA_E2E_CALL_TIMEOUT_MS"))
    hooks.call_timeout = std::chrono::milliseconds(std::atoi(ms));
  hooks.after_setup = [console](norla::platform::AppShell& shell) {
    auto& gtk = dynamic_cast<norla::platform::gtk::GtkShell&>(shell);
    g_unix_signal_add(SIGHUP, reload, &gtk);
    if (WebKitWebView* view = gtk.web_view("main"); console && view) {
      webkit_settings_set_enable_write_console_messages_to_stdout(webkit_web_view_get_settings(view), TRUE);
    }
  };
  return norla::app::run(hooks);
}
