#include "mcp/sessions.h"

#include "mcp/state.h"

namespace norla::mcp {

Sessions::Sessions(SessionLimits limits, Clock clock) : limits_(limits), clock_(std::move(clock)) {}

std::optional<std::string> Sessions::open(std::string protocol_version) {
  auto now = clock_();
  std::lock_guard lock(mutex_);
  expire_locked(now);
  if (sessions_.size() >= limits_.max_sessions) {
    auto oldest = sessions_.end();
    for (auto it = sessions_.begin(); it != sessions_.end(); ++it)
      if (it->second.busy == 0 && (oldest == sessions_.end() || it->second.last_used < oldest->second.last_used))
        oldest = it;
    if (oldest == sessions_.end()) return std::nullopt;
    sessions_.erase(oldest);
  }
  std::string id;
  do id = random_session_id();
  while (sessions_.contains(id));
  sessions_[id] = Session{std::move(protocol_version), now, 0, {}};
  return id;
}

std::optional<std::string> Sessions::begin(const std::string& id) {
  auto now = clock_();
  std::lock_guard lock(mutex_);
  expire_locked(now);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return std::nullopt;
  it->second.last_used = now;
  ++it->second.busy;
  return it->second.protocol_version;
}

void Sessions::end(const std::string& id) {
  auto now = clock_();
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return;
  it->second.last_used = now;
  if (it->second.busy > 0) --it->second.busy;
}

std::optional<std::vector<std::string>> Sessions::close(const std::string& id) {
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return std::nullopt;
  std::vector<std::string> calls;
  for (auto& [request, call] : it->second.calls) calls.push_back(call);
  sessions_.erase(it);
  return calls;
}

void Sessions::track(const std::string& id, const std::string& request_key, const std::string& call_id) {
  std::lock_guard lock(mutex_);
  if (auto it = sessions_.find(id); it != sessions_.end()) it->second.calls[request_key] = call_id;
}

void Sessions::untrack(const std::string& id, const std::string& request_key) {
  std::lock_guard lock(mutex_);
  if (auto it = sessions_.find(id); it != sessions_.end()) it->second.calls.erase(request_key);
}

std::optional<std::string> Sessions::call_for(const std::string& id, const std::string& request_key) const {
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return std::nullopt;
  auto call = it->second.calls.find(request_key);
  if (call == it->second.calls.end()) return std::nullopt;
  return call->second;
}

std::size_t Sessions::size() const {
  std::lock_guard lock(mutex_);
  return sessions_.size();
}

void Sessions::expire_locked(std::chrono::steady_clock::time_point now) {
  std::erase_if(sessions_, [&](const auto& entry) {
    return entry.second.busy == 0 && now - entry.second.last_used >= limits_.idle_expiry;
  });
}

}  // namespace norla::mcp
