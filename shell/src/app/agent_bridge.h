#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "app/command_handler.h"
#include "mcp/state.h"

namespace norla::mcp {
class McpServer;
class PageLinks;
}  // namespace norla::mcp

namespace norla::app {

// The agent bridge in the running application: its state, made from the app
// data dir during setup, the endpoint bound then, and its three commands.
class AgentBridge {
 public:
  AgentBridge();
  ~AgentBridge();

  // Setup steps 3 and 4: the state, then the endpoint. A failed bind is
  // reported on standard error and start-up goes on.
  void start(const std::filesystem::path& app_data_dir, std::string_view identifier, runtime::Runtime& runtime,
             platform::Shell& shell, std::optional<std::chrono::steady_clock::duration> call_timeout = std::nullopt);

  // get_mcp_info, register_mcp_tools, mcp_tool_result. The state exists before
  // the window, so every invocation finds it.
  std::vector<Command> commands();

  const mcp::McpState& state() const { return state_; }

 private:
  mcp::McpState state_;
  std::unique_ptr<mcp::PageLinks> links_;  // declared first: the server's sink uses it
  std::unique_ptr<mcp::McpServer> server_;
};

// The commands over a given state, apart for tests.
std::vector<Command> mcp_commands(std::function<mcp::McpState()> state);

}  // namespace norla::app
