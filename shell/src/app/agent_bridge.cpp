#include "app/agent_bridge.h"

#include "base/env.h"
#include "base/log.h"
#include "mcp/page_links.h"
#include "mcp/server.h"
#include "platform/page_link.h"
#include "runtime/runtime.h"

namespace norla::app {

AgentBridge::AgentBridge() = default;
AgentBridge::~AgentBridge() = default;

void AgentBridge::start(const std::filesystem::path& app_data_dir, std::string_view identifier,
                        runtime::Runtime& runtime, platform::Shell& shell,
                        std::optional<std::chrono::steady_clock::duration> call_timeout) {
  if (!state_)
    state_ = mcp::init(
        app_data_dir, identifier, [](const char* name) { return process_env(name); }, log::diagnostic);
  // Tool calls go to the page over the page link when the shell has one and a
  // page is linked, and through the shell's own bridge otherwise.
  mcp::ServerOptions options;
  if (call_timeout) options.transport.relay.call_timeout = *call_timeout;
  if (auto link = shell.take_page_link())
    links_ = mcp::PageLinks::start(runtime.server_io(), link->listen_fd, std::move(link->token), state_,
                                   options.transport.relay.call_timeout);
  auto sink = [&shell, links = links_.get()](std::string_view event, const Json& payload) -> Result<void> {
    if (!links || !links->ask(event, payload)) shell.emit_answered(event, payload, "mcp_tool_result", "callId");
    return Ok{};
  };
  // Only the page link can take a call back; one sent through WebKit may have run.
  if (links_)
    options.transport.relay.withdraw = [links = links_.get()](const std::string& id) { return links->withdraw(id); };
  server_ = mcp::McpServer::start(runtime.server_io(), state_, sink, log::diagnostic, options);
}

std::vector<Command> AgentBridge::commands() {
  return mcp_commands([this] { return state_; });
}

std::vector<Command> mcp_commands(std::function<mcp::McpState()> state) {
  std::vector<Command> out;
  out.push_back({"get_mcp_info", {}, CommandKind::Sync, [state](Args&, const Invocation&) -> Reply {
                   auto shared = state();
                   if (!shared) return make_error("the agent bridge has not started");
                   return mcp::mcp_info(*shared);
                 }});
  out.push_back({"register_mcp_tools",
                 {{"tools", ArgType::Array}},
                 CommandKind::Sync,
                 [state](Args& args, const Invocation&) -> Reply {
                   auto shared = state();
                   if (!shared) return make_error("the agent bridge has not started");
                   auto count = shared->tools.replace(args.json("tools"));
                   if (!count) return make_error(count.error().message);
                   log::info("[norla] MCP: webview registered " + std::to_string(*count) + " tools");
                   return Json(*count);
                 }});
  out.push_back({"mcp_tool_result",
                 {{"callId", ArgType::Text}, {"ok", ArgType::Boolean}, {"payload", ArgType::Text}},
                 CommandKind::Sync,
                 [state](Args& args, const Invocation&) -> Reply {
                   // Never fails: a late or unknown id is simply nobody's answer.
                   if (auto shared = state()) {
                     using Kind = mcp::CallOutcome::Kind;
                     const std::string& payload = args.text("payload");
                     // The same limit as on the page link, with the same text.
                     if (payload.size() > platform::kMaxAnswerBytes)
                       shared->pending_calls.settle(args.text("callId"),
                                                    {Kind::Failed, platform::answer_too_large(payload.size())});
                     else
                       shared->pending_calls.settle(args.text("callId"),
                                                    {args.boolean("ok") ? Kind::Succeeded : Kind::Failed, payload});
                   }
                   return Json(nullptr);
                 }});
  return out;
}

}  // namespace norla::app
