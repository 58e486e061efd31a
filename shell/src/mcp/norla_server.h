#pragma once

// clang-format off
#include <utility>  // before Boost: asio uses std::exchange without including it
#include <boost/asio/awaitable.hpp>
// clang-format on
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "mcp/state.h"

// What the server answers: its identity, the registered tools and the relay
// of tool calls into the interface.
namespace norla::mcp {

inline constexpr const char* kServerName = "norla";
inline constexpr const char* kServerVersion = "0.1.0";
inline constexpr const char* kInstructions =
    "Norla personal productivity workspace (goals \u2192 projects \u2192 todos, plus routines and tags). Use "
    "search_items / list_items to locate items before mutating them. The Norla desktop app must be running; every "
    "mutation is applied to the user's live workspace and shows up in their UI immediately.";
inline constexpr const char* kStillStarting =
    "Norla is still starting (the UI hasn't registered its tools yet). Make sure the Norla app window is open, then "
    "retry.";
inline constexpr const char* kToolCallEvent = "mcp:tool-call";

// The stateless revision, served beside the handshake-based ones on the same
// endpoint: every request names its version in `params._meta`.
inline constexpr const char* kModernVersions[] = {"2026-07-28"};
// The handshake-based versions, newest first; an `initialize` asking for
// another one gets the newest.
inline constexpr const char* kLegacyVersions[] = {"2025-11-25", "2025-06-18", "2025-03-26"};
inline constexpr const char* kMetaVersion = "io.modelcontextprotocol/protocolVersion";
inline constexpr const char* kMetaCapabilities = "io.modelcontextprotocol/clientCapabilities";
inline constexpr const char* kMetaServerInfo = "io.modelcontextprotocol/serverInfo";

// How a request was made: after an `initialize` handshake, within a session
// (legacy), or standing alone with its version in its `_meta` (modern).
enum class Era { Legacy, Modern };

// Sends a shell event to the interface; fails when it cannot be delivered.
using EventSink = std::function<Result<void>(std::string_view event, const Json& payload)>;

inline constexpr const char* kUnknownOutcome = "the outcome of this call is unknown; check before retrying";

// Ends a relayed call on the page's side once it timed out or was cancelled:
// true when the page may have received it (so its outcome cannot be known).
using Withdraw = std::function<bool(const std::string& call_id)>;

struct RelayOptions {
  std::chrono::steady_clock::duration call_timeout = std::chrono::seconds(60);
  Withdraw withdraw;  // none: every relayed call may have reached the page
  std::chrono::steady_clock::duration list_wait = std::chrono::seconds(10);
  std::chrono::steady_clock::duration list_poll = std::chrono::milliseconds(100);
};

// The "initialize" result for the negotiated version.
Json initialize_result(const std::string& protocol_version);
// The "server/discover" result: every version served, newest first.
Json discover_result();
Json server_info();

// The text of a timed-out call, made from the timeout actually in force.
std::string timeout_text(std::chrono::steady_clock::duration timeout);

class RelayDeadlines;

class NorlaMcpServer {
 public:
  NorlaMcpServer(McpState shared, EventSink sink, RelayOptions options = {});

  // Answers one JSON-RPC request other than "initialize" with its response
  // object. Runs on the connection's strand and never blocks it: waits are
  // timers. `on_call` learns the call id of a relayed call before it waits.
  // A modern request's result carries its `resultType` and the server's identity.
  boost::asio::awaitable<Json> handle(const Json& request, std::function<void(const std::string&)> on_call,
                                      Era era = Era::Legacy);

  // The registered tool of that name, copied, or none.
  std::optional<Json> get_tool(std::string_view name) const { return shared_->tools.get(name); }

 private:
  boost::asio::awaitable<Json> dispatch(const Json& id, const std::string& method, const Json& params,
                                        const std::function<void(const std::string&)>& on_call, Era era);
  boost::asio::awaitable<Json> list_tools(const Json& id, Era era);
  // Waits, as a listing does, for the page's first registration; false when it never came.
  boost::asio::awaitable<bool> tools_registered();
  boost::asio::awaitable<Json> call_tool(const Json& id, const Json& params,
                                         const std::function<void(const std::string&)>& on_call);

  McpState shared_;
  EventSink sink_;
  RelayOptions options_;
  std::shared_ptr<RelayDeadlines> deadlines_;
};

}  // namespace norla::mcp
