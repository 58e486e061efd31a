#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// The transport's stateful sessions, held in memory. Clients often never end
// theirs, so idle ones expire and the number alive is bounded.
namespace norla::mcp {

struct SessionLimits {
  std::size_t max_sessions = 256;
  std::chrono::steady_clock::duration idle_expiry = std::chrono::hours(24);
};

class Sessions {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  explicit Sessions(SessionLimits limits = {}, Clock clock = &std::chrono::steady_clock::now);

  // Opens a session with its negotiated protocol version. When the bound is
  // reached the least recently used idle session makes room; nullopt when every
  // session is busy.
  std::optional<std::string> open(std::string protocol_version);

  // A request of the session starts: the negotiated version, or nullopt for an
  // unknown, ended or expired session. Every successful `begin` needs an `end`.
  std::optional<std::string> begin(const std::string& id);
  void end(const std::string& id);

  // Ends the session; returns the call ids it still had in flight, or nullopt
  // when there was no such session.
  std::optional<std::vector<std::string>> close(const std::string& id);

  // Relayed calls of a session, by the JSON-RPC request id (its JSON text), so
  // that a cancellation can find its call.
  void track(const std::string& id, const std::string& request_key, const std::string& call_id);
  void untrack(const std::string& id, const std::string& request_key);
  std::optional<std::string> call_for(const std::string& id, const std::string& request_key) const;

  std::size_t size() const;

 private:
  struct Session {
    std::string protocol_version;
    std::chrono::steady_clock::time_point last_used;
    unsigned busy = 0;  // requests being served
    std::map<std::string, std::string> calls;
  };
  void expire_locked(std::chrono::steady_clock::time_point now);

  SessionLimits limits_;
  Clock clock_;
  mutable std::mutex mutex_;
  std::map<std::string, Session> sessions_;
};

}  // namespace norla::mcp
