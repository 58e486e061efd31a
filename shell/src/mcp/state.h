#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"

// The agent bridge's shared state: the endpoint's address and token, the tool
// list the interface registered and the calls relayed to it and not yet answered.
namespace norla::mcp {

using norla::Json;  // mcp::Json is the shell's one Json type

inline constexpr uint16_t kDefaultPort = 5720;
inline constexpr uint16_t kBetaPort = 5721;

// How a relayed call ended, as the waiting request learns it.
struct CallOutcome {
  enum class Kind {
    Succeeded,  // the interface answered ok
    Failed,     // the interface answered with an error text
    Dropped,    // the answer channel went away unanswered
    Cancelled,  // the agent cancelled the request
  };
  Kind kind;
  std::string text;
};

// The one-shot answer channel of one call. `deliver` hands the outcome over at
// most once, from any thread; the waiting side decides where it runs.
class AnswerChannel {
 public:
  virtual ~AnswerChannel() = default;
  virtual void deliver(CallOutcome outcome) = 0;
};

// Tool definitions as the interface registered them, in its order.
class ToolRegistry {
 public:
  // Replaces the list whole; returns the count. A malformed entry leaves the
  // old list and answers "invalid tool schema: " + why.
  Result<std::size_t> replace(const Json& tools);
  std::vector<Json> list() const;
  bool empty() const;
  // Whether a non-empty list lacks `name` (an empty list checks nothing).
  bool rejects(std::string_view name) const;
  std::optional<Json> get(std::string_view name) const;

 private:
  mutable std::shared_mutex mutex_;
  std::vector<Json> tools_;
};

// Calls relayed to the interface and not yet answered, by call id.
class PendingCalls {
 public:
  // An entry already under the id is dropped (its waiter learns Dropped).
  void insert(const std::string& id, std::shared_ptr<AnswerChannel> channel);
  // Removes the entry and hands it the outcome; false when there was none.
  bool settle(const std::string& id, CallOutcome outcome);
  // Removes the entry only while it is still `channel` (a timed-out waiter
  // must not remove a newer call's entry).
  void remove(const std::string& id, const AnswerChannel* channel);
  // Ends every pending call as dropped (the server is going away).
  void drop_all();
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<AnswerChannel>, std::less<>> calls_;
};

struct McpShared {
  std::string token;
  // Fixed by `init`; a requested port 0 becomes the port the system chose, set
  // once by the server start before anything else reads it.
  uint16_t port = kDefaultPort;
  std::atomic<bool> running{false};
  ToolRegistry tools;
  PendingCalls pending_calls;
};

// The managed state every agent-bridge command receives.
using McpState = std::shared_ptr<McpShared>;

// `get_mcp_info`: {"running", "port", "url", "token"} in this order.
Json mcp_info(const McpShared& shared);
std::string endpoint_url(uint16_t port);

using EnvLookup = std::function<std::optional<std::string>(const char*)>;
// Reports a line meant for the user; `log::diagnostic` prints it after "[norla] ".
using Diagnostic = std::function<void(std::string_view)>;

// Chooses port and token; writes a freshly generated token to `mcp_token`.
McpState init(const std::filesystem::path& app_data_dir, std::string_view identifier, const EnvLookup& env,
              const Diagnostic& diagnostic);

// The pieces of `init`, apart for tests.
uint16_t choose_port(std::string_view identifier, const std::optional<std::string>& override_text);
std::optional<uint16_t> parse_port(std::string_view text);
std::string trim(std::string_view text);

// Random texts from the system's secure generator.
std::string random_token();    // 32 of A–Z, a–z, 0–9
std::string random_call_id();  // 21 of "_-0-9a-zA-Z"
std::string random_session_id();

}  // namespace norla::mcp
