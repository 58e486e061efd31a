// The shell with a test responder in place of the planner page: the real
// start-up, MCP endpoint, window and bridge, while a script in the page plays
// the interface's end of the relay. It stops the page's own scripts, registers
// a small tool list and answers each "mcp:tool-call" through "mcp_tool_result"
// in a way the tool's name chooses, so an outside MCP client can drive every
// path of the relay. NORLA_E2E_REGISTER_AFTER_MS delays the registration.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/run.h"

namespace {

using norla::Json;
using norla::app::Args;
using norla::app::ArgType;
using norla::app::CommandKind;
using norla::app::Invocation;
using norla::app::Reply;

constexpr const char* kResponder = R"JS(
(() => {
  const ipc = window.__NORLA_IPC__;
  if (!ipc) return;
  // Nothing of the planner page loads: this script is the page.
  window.stop();
  const log = (line) => ipc.invoke("e2e_log", { line }).catch(() => {});
  const object = (properties = {}) => ({ type: "object", properties });
  const TOOLS = [
    { name: "echo", description: "Answers with its name and input.", inputSchema: object(),
      annotations: { readOnlyHint: true, title: "Echo" } },
    { name: "fail", inputSchema: object({ message: { type: "string" } }) },
    { name: "sleep", description: "Answers after `ms` milliseconds.", inputSchema: object({ ms: { type: "number" } }) },
    { name: "never", description: "Never answers.", inputSchema: object() },
    { name: "register", description: "Registers `tools` (or the default list) again.", inputSchema: object() },
    { name: "info", description: "Answers with get_mcp_info.", inputSchema: object() },
    { name: "posted", description: "Answers in a request of its own (bytes ride along).", inputSchema: object() },
    { name: "twice", description: "Answers \"first\", then \"second\".", inputSchema: object() },
  ];
  const answer = (callId, ok, payload) =>
    ipc.invoke("mcp_tool_result", { callId, ok, payload }).catch((e) => log("ANSWER-FAILED " + e.message));
  ipc.listen("mcp:tool-call", async (call) => {
    const { callId, name, input } = call;
    try {
      switch (name) {
        case "echo":
          return answer(callId, true, JSON.stringify({ name, input }));
        case "fail":
          return answer(callId, false, String(input.message ?? "failed"));
        case "sleep":
          await new Promise((r) => setTimeout(r, Number(input.ms) || 0));
          return answer(callId, true, "slept " + input.ms);
        case "never":
          return;
        case "register": {
          const n = await ipc.invoke("register_mcp_tools", { tools: input.tools ?? TOOLS });
          // As a page that reloads: its full list again, a while later.
          if (input.restoreAfterMs !== undefined)
            setTimeout(() => ipc.invoke("register_mcp_tools", { tools: TOOLS }), Number(input.restoreAfterMs));
          return answer(callId, true, String(n));
        }
        case "info":
          return answer(callId, true, JSON.stringify(await ipc.invoke("get_mcp_info")));
        case "posted":
          return ipc
            .invoke("mcp_tool_result", { callId, ok: true, payload: "posted", bytes: new Uint8Array(2048) })
            .catch((e) => log("ANSWER-FAILED " + e.message));
        case "twice":
          answer(callId, true, "first");
          return answer(callId, true, "second");
        default:
          return answer(callId, false, "the responder has no tool " + name);
      }
    } catch (e) {
      return answer(callId, false, String(e && e.message));
    }
  });
  (async () => {
    const info = await ipc.invoke("get_mcp_info");
    // Everything but the token, which stays out of every log.
    log("MCP-INFO " + JSON.stringify({ running: info.running, port: info.port, url: info.url,
                                      tokenLength: info.token.length }));
    await new Promise((r) => setTimeout(r, __REGISTER_AFTER_MS__));
    const n = await ipc.invoke("register_mcp_tools", { tools: TOOLS });
    log("REGISTERED " + n);
  })().catch((e) => log("RESPONDER-FAILED " + (e && e.message)));
})();
)JS";

std::string responder_script() {
  std::string script = kResponder;
  long delay = 0;
  if (const char* text = std::getenv("NORLA_E2E_REGISTER_AFTER_MS")) delay = std::strtol(text, nullptr, 10);
  const std::string marker = "__REGISTER_AFTER_MS__";
  script.replace(script.find(marker), marker.size(), std::to_string(delay < 0 ? 0 : delay));
  return script;
}

}  // namespace

int main() {
  norla::app::RunHooks hooks;
  hooks.extra_script = responder_script();
  hooks.add_commands = [](norla::app::CommandHandler& handler, norla::platform::Shell&) {
    handler.add({"e2e_log", {{"line", ArgType::Text}}, CommandKind::Sync, [](Args& args, const Invocation&) -> Reply {
                   std::printf("%s\n", args.text("line").c_str());
                   std::fflush(stdout);
                   return Json(nullptr);
                 }});
  };
  return norla::app::run(hooks);
}
