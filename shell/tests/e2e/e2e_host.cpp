// The shell with probes for the desktop end-to-end test: the real start-up,
// window, asset serving and bridge, plus a script that checks them from inside
// the page and two test-only commands to report back and to trigger an event.
#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/command_handler.h"
#include "app/run.h"
#include "platform/gtk/gtk_shell.h"

namespace {

using norla::Json;
using norla::commands::Args;
using norla::commands::ArgType;
using norla::commands::CommandKind;
using norla::commands::Invocation;
using norla::commands::Reply;

constexpr const char* kProbe = R"JS(
(() => {
  const ipc = window.__NORLA_IPC__;
  const violations = [];
  document.addEventListener("securitypolicyviolation", (e) => violations.push(e.violatedDirective));
  const waitFor = async (check, ms) => {
    const end = Date.now() + ms;
    while (Date.now() < end) {
      const v = check();
      if (v) return v;
      await new Promise((r) => setTimeout(r, 50));
    }
    return null;
  };
  const failure = (p) => p.then(() => "resolved", (e) => String(e && e.message));
  window.addEventListener("DOMContentLoaded", async () => {
    if ((await ipc.invoke("e2e_mode")) === "close") {
      // Work in flight when the window goes: a Things run streaming progress.
      ipc.invoke("read_things_library", { includeCompleted: true }).catch(() => {});
      return;
    }
    const result = { bridge: typeof ipc === "object" };
    try {
      const inline = document.createElement("script");
      inline.textContent = "window.__inlineRan = true";
      document.body.appendChild(inline);
      result.inlineBlocked = window.__inlineRan !== true;
      result.violation = (await waitFor(() => violations.find((v) => v.startsWith("script-src")), 3000)) || null;
      result.secureContext = window.isSecureContext;
      result.version = await ipc.invoke("app.version");
      result.rendered = await waitFor(() => {
        const el = document.querySelector("[data-testid=page-title]");
        return el && el.textContent ? el.textContent : null;
      }, 10000);
      // Another path writes: an agent's tool call, relayed as the shell event,
      // must show up on the Today page through its refresh.
      const now = new Date();
      const today = now.getFullYear() + "-" + String(now.getMonth() + 1).padStart(2, "0") + "-" + String(now.getDate()).padStart(2, "0");
      const smoke = "Written by an agent";
      const agentRow = () => {
        const row = document.querySelector('[role=option][aria-label="' + smoke + '"]');
        return row && document.querySelector("[data-testid=page-title]")?.textContent === "Today" ? true : null;
      };
      // The page's relay subscribes once its module has loaded: until the row
      // shows, send the call again (a late answer only adds a second row).
      for (let attempt = 0; attempt < 8 && !result.agentRow; attempt++) {
        await ipc.invoke("e2e_emit_event", {
          event: "mcp:tool-call",
          payload: { callId: "e2e-smoke-" + attempt, name: "create_item", input: { item_type: "todo", title: smoke, properties: { schedule: { kind: "dated", date: today } } } },
        });
        result.agentRow = await waitFor(agentRow, 2000);
      }
      const got = new Promise((resolve) => {
        const off = ipc.listen("e2e:ping", (payload) => { off(); resolve(payload); });
      });
      await ipc.invoke("e2e_emit", { payload: { n: 42, text: "héllo \u2028 </script>" } });
      result.event = await Promise.race([got, new Promise((r) => setTimeout(() => r(null), 3000))]);
      // Byte arrays: large ones travel beside the text, small ones and typed
      // arrays too; a stray value keeps the whole array JSON and is refused.
      const big = Array.from({ length: 5000 }, (_, i) => i % 256);
      result.bytesBig = await ipc.invoke("e2e_bytes", { label: "big", data: big });
      result.bytesSmall = await ipc.invoke("e2e_bytes", { label: "small", data: [1, 2, 255] });
      result.bytesTyped = await ipc.invoke("e2e_bytes", { label: "typed", data: new Uint8Array([9, 8, 7]) });
      result.bytesBad = await failure(ipc.invoke("e2e_bytes", { label: "bad", data: [...big, 256] }));
      result.unknown = await failure(ipc.invoke("no_such_command", {}));
      result.wrongCase = await failure(ipc.invoke("App.Version", {}));
      result.badArg = await failure(ipc.invoke("e2e_emit", {}));
      result.openerRefused = await failure(ipc.invoke("opener.open_url", { url: "file:///etc/passwd" }));
      // Revealing never opens a file: a path under a file is refused, a file opens its folder.
      result.revealUnderFile = await failure(ipc.invoke("opener.reveal_item", { path: "/etc/passwd/child" }));
      result.revealFile = await failure(ipc.invoke("opener.reveal_item", { path: "/etc/passwd" }));
      // A sandboxed frame of the page reaches the message channel but not the bridge.
      result.frame = await new Promise((resolve) => {
        window.addEventListener("message", (e) => {
          if (e.data && typeof e.data.norlaFrame === "string") resolve(e.data.norlaFrame);
        });
        const frame = document.createElement("iframe");
        frame.sandbox = "allow-scripts";
        frame.src = "norla://app/";
        document.body.appendChild(frame);
        setTimeout(() => resolve("the frame never reported"), 5000);
      });
      // Links: a new-window link to the web goes to the browser; other schemes and
      // plain links do not.
      const click = (href, target, init) => {
        const a = document.createElement("a");
        a.href = href;
        if (target) a.target = target;
        a.textContent = "link";
        document.body.appendChild(a);
        a.dispatchEvent(new MouseEvent("click", { bubbles: true, cancelable: true, button: 0, ...init }));
        a.remove();
      };
      click("https://example.invalid/blank", "_blank");
      click("mailto:someone@example.invalid?subject=hi", undefined, { ctrlKey: true });
      click("norla-beta://not-web", "_blank");
      click("https://example.invalid/plain-with-alt", "_blank", { altKey: true });
    } catch (e) {
      result.error = String(e && e.message);
    }
    await ipc.invoke("e2e_report", { result });
  });
})();
)JS";

// Runs in every frame but the top one, as a frame's own script would.
constexpr const char* kFrameProbe = R"JS(
if (window.top !== window) {
  const report = (text) => window.parent.postMessage({ norlaFrame: text }, "*");
  const ipc = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.ipc;
  if (!ipc) report("no channel");
  else ipc.postMessage(JSON.stringify({ cmd: "app.version", args: {} }))
    .then((v) => report("answered " + v), (e) => report(String(e && e.message)));
}
)JS";

gboolean close_when_running(gpointer data) {
  const char* log = std::getenv("STANDIN_LOG");
  std::FILE* f = log ? std::fopen(log, "r") : nullptr;
  if (!f) return G_SOURCE_CONTINUE;
  char line[256];
  bool running = false;
  while (std::fgets(line, sizeof line, f))
    if (std::string(line).rfind("grandchild=", 0) == 0) running = true;
  std::fclose(f);
  if (!running) return G_SOURCE_CONTINUE;
  // Let progress flow for a moment, then close the window under it.
  g_usleep(300 * 1000);
  auto* shell = static_cast<norla::platform::gtk::GtkShell*>(data);
  if (WebKitWebView* view = shell->web_view("main"))
    gtk_window_destroy(GTK_WINDOW(gtk_widget_get_root(GTK_WIDGET(view))));
  std::printf("E2E-CLOSED\n");
  std::fflush(stdout);
  return G_SOURCE_REMOVE;
}

void save_screenshot(WebKitWebView* view, const char* path) {
  struct Ctx {
    std::string path;
  };
  webkit_web_view_get_snapshot(
      view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer data) {
        auto* ctx = static_cast<Ctx*>(data);
        GError* error = nullptr;
        GdkTexture* texture = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), res, &error);
        if (texture) {
          gdk_texture_save_to_png(texture, ctx->path.c_str());
          g_object_unref(texture);
        } else {
          std::fprintf(stderr, "screenshot failed: %s\n", error ? error->message : "?");
          if (error) g_error_free(error);
        }
        delete ctx;
        g_application_quit(g_application_get_default());
      },
      new Ctx{path});
}

}  // namespace

int main() {
  norla::platform::gtk::GtkShell* gtk_shell = nullptr;
  norla::app::RunHooks hooks;
  hooks.extra_script = kProbe;
  hooks.after_setup = [&](norla::platform::AppShell& app) {
    auto& shell = dynamic_cast<norla::platform::gtk::GtkShell&>(app);
    gtk_shell = &shell;
    // In "close" mode the window goes once the Things reader is running.
    if (const char* mode = std::getenv("NORLA_E2E_MODE"); mode && std::string(mode) == "close")
      g_timeout_add(50, close_when_running, gtk_shell);
    WebKitUserContentManager* ucm = webkit_web_view_get_user_content_manager(shell.web_view("main"));
    WebKitUserScript* frames = webkit_user_script_new(kFrameProbe, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, frames);
    webkit_user_script_unref(frames);
  };
  hooks.add_commands = [&](norla::app::CommandHandler& handler, norla::platform::Shell& shell) {
    handler.add({"e2e_mode", {}, CommandKind::Sync, [](Args&, const Invocation&) -> Reply {
                   const char* mode = std::getenv("NORLA_E2E_MODE");
                   return Json(mode ? mode : "");
                 }});
    handler.add({"e2e_emit",
                 {{"payload", ArgType::Object}},
                 CommandKind::Async,
                 [&shell](Args& args, const Invocation&) -> Reply {
                   shell.emit("e2e:ping", args.json("payload"));
                   return Json(nullptr);
                 }});
    handler.add({"e2e_emit_event",
                 {{"event", ArgType::Text}, {"payload", ArgType::Object}},
                 CommandKind::Async,
                 [&shell](Args& args, const Invocation&) -> Reply {
                   shell.emit(args.text("event"), args.json("payload"));
                   return Json(nullptr);
                 }});
    handler.add({"e2e_bytes",
                 {{"label", ArgType::Text}, {"data", ArgType::Bytes}},
                 CommandKind::Sync,
                 [](Args& args, const Invocation&) -> Reply {
                   const auto& data = args.bytes("data");
                   unsigned sum = 0;
                   for (uint8_t b : data) sum += b;
                   return Json::array({args.text("label"), data.size(), sum});
                 }});
    handler.add(
        {"e2e_report", {{"result", ArgType::Object}}, CommandKind::Sync, [&](Args& args, const Invocation&) -> Reply {
           std::printf("E2E-RESULT %s\n", args.json("result").dump().c_str());
           std::fflush(stdout);
           const char* shot = std::getenv("NORLA_E2E_SCREENSHOT");
           if (shot && gtk_shell)
             save_screenshot(gtk_shell->web_view("main"), shot);
           else
             g_application_quit(g_application_get_default());
           return Json(nullptr);
         }});
  };
  return norla::app::run(hooks);
}
