// The shell for the assistant's tests in the real window: the real start-up,
// window and planner page, plus three things a test needs and the app never
// does. The page's provider requests go to a fake provider on loopback
// (NORLA_E2E_AI_BASE_URL, set as the page's test-only base URL); that fake
// speaks HTTPS with a certificate this window trusts for 127.0.0.1 only
// (NORLA_E2E_TLS_CERT, a PEM file), so the page's own content-security policy
// stays as shipped; and a probe in the page reports what the chat shows as
// "CHAT-EVENT <name> <json>" lines on standard output. Keys and clicks come
// from outside, through xdotool.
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

// BASE is replaced by the base URL as a JSON string, BARE by whether to
// follow every finished turn with a bare streamed fetch (the benchmark's
// baseline).
constexpr const char* kProbe = R"JS(
(() => {
  const ipc = window.__NORLA_IPC__;
  if (!ipc) return;
  localStorage.setItem("norla_test_ai_base_url", BASE);
  // The key goes where the app keeps keys: the keychain (the test's own Secret Service).
  ipc.invoke("set_api_key", { provider: "anthropic", key: "sk-ant-desktop-test" }).then(
    () => report("key-set"),
    (e) => report("key-failed", { message: String(e && e.message) }),
  );
  const report = (event, data) => ipc.invoke("e2e_chat_report", { event, data: data || {} }).catch(() => {});
  const now = () => performance.timeOrigin + performance.now();

  // The first character of each streamed reply, seen as the page changes.
  let live = null;
  let seen = false;
  new MutationObserver(() => {
    const el = document.querySelector(".chat-msg.live");
    if (el !== live) {
      live = el;
      seen = false;
    }
    if (!el || seen) return;
    const text = el.querySelector(".md");
    if (text && text.textContent) {
      seen = true;
      report("first-char", { at: now(), text: text.textContent });
    }
  }).observe(document, { subtree: true, childList: true, characterData: true });

  // A bare streamed fetch from this page: when the first chunk of a stream
  // reaches the page's script, for the benchmark's baseline.
  const bare = async () => {
    try {
      const response = await fetch(BASE + "/bare", { method: "POST", body: "{}" });
      const reader = response.body.getReader();
      const first = await reader.read();
      const at = now();
      while (!(await reader.read()).done) {}
      report("bare-first-chunk", { at, bytes: first.value ? first.value.length : 0 });
    } catch (e) {
      report("bare-failed", { message: String(e) });
    }
  };

  // What the page shows, whenever it changes.
  let last = "";
  let wasRunning = false;
  const texts = (selector) => [...document.querySelectorAll(selector)].map((el) => el.textContent);
  setInterval(() => {
    const state = {
      page: document.querySelector("[data-testid=page-title]")?.textContent ?? null,
      running: !!document.querySelector(".chat-send.stop"),
      toolRows: texts(".chat-tool-row"),
      summaries: texts(".chat-tool-summary"),
      replies: texts(".chat-msg.assistant:not(.live) .md"),
      rows: [...document.querySelectorAll("[role=option][aria-label]")].slice(0, 100).map((el) => el.getAttribute("aria-label")),
      history: document.querySelector(".chat-history-title")?.textContent ?? null,
      focus: document.activeElement?.getAttribute("aria-label") ?? null,
      draft: document.querySelector("textarea[aria-label=Message]")?.value ?? null,
    };
    if (BARE && wasRunning && !state.running) void bare();
    wasRunning = state.running;
    const text = JSON.stringify(state);
    if (text === last) return;
    last = text;
    report("state", state);
  }, 50);

})();
)JS";

std::string probe_script() {
  const char* base = std::getenv("NORLA_E2E_AI_BASE_URL");
  const char* bare = std::getenv("NORLA_E2E_BARE");
  std::string script = kProbe;
  const auto put = [&script](const std::string& marker, const std::string& value) {
    for (auto at = script.find(marker); at != std::string::npos; at = script.find(marker, at + value.size()))
      script.replace(at, marker.size(), value);
  };
  put("BASE", Json(base ? base : "").dump());
  put("BARE", bare && std::string(bare) == "1" ? "true" : "false");
  return script;
}

void trust_certificate(WebKitWebView* view) {
  const char* path = std::getenv("NORLA_E2E_TLS_CERT");
  if (!path || !view) return;
  GError* error = nullptr;
  GTlsCertificate* cert = g_tls_certificate_new_from_file(path, &error);
  if (!cert) {
    std::fprintf(stderr, "chat host: cannot read %s: %s\n", path, error ? error->message : "?");
    if (error) g_error_free(error);
    return;
  }
  webkit_network_session_allow_tls_certificate_for_host(webkit_web_view_get_network_session(view), cert, "127.0.0.1");
  g_object_unref(cert);
}

}  // namespace

int main() {
  norla::app::RunHooks hooks;
  hooks.extra_script = probe_script();
  hooks.after_setup = [](norla::platform::AppShell& app) {
    auto& shell = dynamic_cast<norla::platform::gtk::GtkShell&>(app);
    trust_certificate(shell.web_view("main"));
  };
  hooks.add_commands = [](norla::app::CommandHandler& handler, norla::platform::Shell&) {
    handler.add({"e2e_chat_report",
                 {{"event", ArgType::Text}, {"data", ArgType::Object}},
                 CommandKind::Sync,
                 [](Args& args, const Invocation&) -> Reply {
                   std::printf("CHAT-EVENT %s %s\n", args.text("event").c_str(), args.json("data").dump().c_str());
                   std::fflush(stdout);
                   return Json(nullptr);
                 }});
  };
  return norla::app::run(hooks);
}
