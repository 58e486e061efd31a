#include "mcp/norla_server.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "mcp/jsonrpc.h"

namespace norla::mcp {
namespace asio = boost::asio;

class RelayChannel;

// The deadlines of every waiting call under one timer, set to the earliest.
// A timer per call would have to be cancelled when its answer came, and the
// cancellation wakes the server's thread once more per call.
class RelayDeadlines : public std::enable_shared_from_this<RelayDeadlines> {
 public:
  using Key = std::pair<std::chrono::steady_clock::time_point, std::uint64_t>;

  Key add(std::chrono::steady_clock::time_point at, std::weak_ptr<RelayChannel> channel,
          const asio::any_io_executor& executor) {
    std::lock_guard lock(mutex_);
    Key key{at, ++count_};
    waiting_.emplace(key, std::move(channel));
    if (!timer_) timer_.emplace(executor);
    if (!armed_ || at < *armed_) arm(at);
    return key;
  }

  // An entry already gone (its deadline passed) is no error. The timer stops
  // with the last entry, so that an idle server holds no work.
  void remove(const Key& key) {
    std::lock_guard lock(mutex_);
    waiting_.erase(key);
    if (waiting_.empty() && armed_) {
      armed_.reset();
      timer_->cancel();
    }
  }

 private:
  void arm(std::chrono::steady_clock::time_point at) {  // under the lock
    armed_ = at;
    timer_->expires_at(at);
    timer_->async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (!ec) self->fire();
    });
  }

  void fire();

  std::mutex mutex_;
  std::map<Key, std::weak_ptr<RelayChannel>> waiting_;
  std::optional<asio::steady_timer> timer_;  // touched under the lock only
  std::optional<std::chrono::steady_clock::time_point> armed_;
  std::uint64_t count_ = 0;
};

// The waiting side of a relayed call. Whichever comes first, the answer or
// the deadline, takes the waiter, which always resumes on its connection's
// strand: everything else that touches the connection (its socket, a close)
// runs there too.
class RelayChannel final : public AnswerChannel, public std::enable_shared_from_this<RelayChannel> {
 public:
  using Outcome = std::optional<CallOutcome>;  // none: timed out

  RelayChannel(const asio::any_io_executor& executor, std::shared_ptr<RelayDeadlines> deadlines)
      : executor_(executor), deadlines_(std::move(deadlines)) {}

  void deliver(CallOutcome outcome) override {
    std::unique_ptr<Waiter> waiter;
    RelayDeadlines::Key key;
    {
      std::lock_guard lock(mutex_);
      if (settled_) return;
      settled_ = true;
      if (!waiter_) {
        early_ = std::move(outcome);
        return;
      }
      waiter = std::move(waiter_);
      key = key_;
    }
    asio::dispatch(executor_, [waiter = std::move(waiter), outcome = std::move(outcome)]() mutable {
      waiter->resume(std::move(outcome));
    });
    deadlines_->remove(key);
  }

  // Completes with the outcome, or with none once `timeout` passed. Called
  // on the connection's strand.
  template <typename Token>
  auto async_wait(std::chrono::steady_clock::duration timeout, Token&& token) {
    return asio::async_initiate<Token, void(Outcome)>(
        [self = shared_from_this(), timeout](auto handler) {
          std::unique_lock lock(self->mutex_);
          if (self->settled_) {
            lock.unlock();
            asio::post(self->executor_, [handler = std::move(handler), outcome = std::move(self->early_)]() mutable {
              std::move(handler)(std::move(outcome));
            });
            return;
          }
          self->waiter_ = std::make_unique<WaiterOf<decltype(handler)>>(std::move(handler));
          self->key_ = self->deadlines_->add(std::chrono::steady_clock::now() + timeout, self, self->executor_);
        },
        token);
  }

  // The deadline passed.
  void expire() {
    std::unique_ptr<Waiter> waiter;
    {
      std::lock_guard lock(mutex_);
      if (settled_ || !waiter_) return;
      settled_ = true;
      waiter = std::move(waiter_);
    }
    // On the server's thread already; resumed from a fresh handler, not from
    // inside the timer's.
    asio::post(executor_, [waiter = std::move(waiter)] { waiter->resume(std::nullopt); });
  }

 private:
  struct Waiter {
    virtual ~Waiter() = default;
    virtual void resume(Outcome outcome) = 0;
  };
  template <typename Handler>
  struct WaiterOf final : Waiter {
    explicit WaiterOf(Handler h) : handler(std::move(h)) {}
    void resume(Outcome outcome) override { std::move(handler)(std::move(outcome)); }
    Handler handler;
  };

  asio::any_io_executor executor_;
  std::shared_ptr<RelayDeadlines> deadlines_;
  std::mutex mutex_;
  bool settled_ = false;
  Outcome early_;                   // an answer that came before the wait began
  std::unique_ptr<Waiter> waiter_;  // the request, while it waits
  RelayDeadlines::Key key_;
};

void RelayDeadlines::fire() {
  std::vector<std::shared_ptr<RelayChannel>> due;
  {
    std::lock_guard lock(mutex_);
    armed_.reset();
    const auto now = std::chrono::steady_clock::now();
    while (!waiting_.empty() && waiting_.begin()->first.first <= now) {
      if (auto channel = waiting_.begin()->second.lock()) due.push_back(std::move(channel));
      waiting_.erase(waiting_.begin());
    }
    if (!waiting_.empty()) arm(waiting_.begin()->first.first);
  }
  for (auto& channel : due) channel->expire();
}

namespace {

// Cached lists would hide a page that registers anew after a reload; and the
// list is this user's, for no shared cache.
constexpr int kListTtlMs = 0;

Json text_result(std::string text, bool is_error) {
  Json content = Json::object();
  content["type"] = "text";
  content["text"] = std::move(text);
  Json out = Json::object();
  out["content"] = Json::array({std::move(content)});
  out["isError"] = is_error;
  return out;
}

}  // namespace

Json server_info() {
  Json info = Json::object();
  info["name"] = kServerName;
  info["version"] = kServerVersion;
  return info;
}

Json initialize_result(const std::string& protocol_version) {
  Json out = Json::object();
  out["protocolVersion"] = protocol_version;
  out["capabilities"] = Json::object();
  out["capabilities"]["tools"] = Json::object();
  out["serverInfo"] = server_info();
  out["instructions"] = kInstructions;
  return out;
}

Json discover_result() {
  Json versions = Json::array();
  for (const char* v : kModernVersions) versions.push_back(v);
  for (const char* v : kLegacyVersions) versions.push_back(v);
  Json out = Json::object();
  out["supportedVersions"] = std::move(versions);
  out["capabilities"] = Json::object();
  out["capabilities"]["tools"] = Json::object();
  out["instructions"] = kInstructions;
  out["ttlMs"] = kListTtlMs;
  out["cacheScope"] = "private";
  return out;
}

std::string timeout_text(std::chrono::steady_clock::duration timeout) {
  using namespace std::chrono;
  auto ms = duration_cast<milliseconds>(timeout).count();
  std::string amount = ms % 1000 == 0 ? std::to_string(ms / 1000) + "s" : std::to_string(ms) + "ms";
  return "tool call timed out after " + amount;
}

NorlaMcpServer::NorlaMcpServer(McpState shared, EventSink sink, RelayOptions options)
    : shared_(std::move(shared)),
      sink_(std::move(sink)),
      options_(options),
      deadlines_(std::make_shared<RelayDeadlines>()) {}

asio::awaitable<Json> NorlaMcpServer::handle(const Json& request, std::function<void(const std::string&)> on_call,
                                             Era era) {
  const Json& id = request["id"];
  const std::string& method = request["method"].get_ref<const std::string&>();
  static const Json kNoParams = Json::object();
  auto params_it = request.find("params");
  const Json& params = params_it == request.end() ? kNoParams : *params_it;
  Json reply = co_await dispatch(id, method, params, on_call, era);
  if (era == Era::Modern) {
    if (auto result = reply.find("result"); result != reply.end() && result->is_object()) {
      (*result)["resultType"] = "complete";
      (*result)["_meta"] = Json::object();
      (*result)["_meta"][kMetaServerInfo] = server_info();
    }
  }
  co_return reply;
}

asio::awaitable<Json> NorlaMcpServer::dispatch(const Json& id, const std::string& method, const Json& params,
                                               const std::function<void(const std::string&)>& on_call, Era era) {
  if (method == "tools/list") co_return co_await list_tools(id, era);
  if (method == "tools/call") co_return co_await call_tool(id, params, on_call);
  if (era == Era::Modern) {
    // The revision has no ping and no listings beyond the capabilities it declares.
    if (method == "server/discover") co_return jsonrpc::result(id, discover_result());
    co_return jsonrpc::error(id, jsonrpc::kMethodNotFound, "Method not found: " + method);
  }
  if (method == "ping") co_return jsonrpc::result(id, Json::object());
  // The other listings exist and are empty; everything else is unknown.
  if (method == "resources/list") co_return jsonrpc::result(id, Json{{"resources", Json::array()}});
  if (method == "resources/templates/list") co_return jsonrpc::result(id, Json{{"resourceTemplates", Json::array()}});
  if (method == "prompts/list") co_return jsonrpc::result(id, Json{{"prompts", Json::array()}});
  co_return jsonrpc::error(id, jsonrpc::kMethodNotFound, "Method not found: " + method);
}

// The interface registers its tools once its planner view is up; an agent
// that connects earlier waits for them rather than seeing an empty list.
asio::awaitable<bool> NorlaMcpServer::tools_registered() {
  auto deadline = std::chrono::steady_clock::now() + options_.list_wait;
  std::optional<asio::steady_timer> timer;
  for (;;) {
    if (!shared_->tools.empty()) co_return true;
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) co_return false;
    if (!timer) timer.emplace(co_await asio::this_coro::executor);
    timer->expires_after(std::min<std::chrono::steady_clock::duration>(options_.list_poll, deadline - now));
    boost::system::error_code ec;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

asio::awaitable<Json> NorlaMcpServer::list_tools(const Json& id, Era era) {
  if (!co_await tools_registered()) co_return jsonrpc::error(id, jsonrpc::kInternalError, kStillStarting);
  Json result = Json::object();
  result["tools"] = Json(shared_->tools.list());
  if (era == Era::Modern) {
    result["ttlMs"] = kListTtlMs;
    result["cacheScope"] = "private";
  }
  co_return jsonrpc::result(id, std::move(result));
}

asio::awaitable<Json> NorlaMcpServer::call_tool(const Json& id, const Json& params,
                                                const std::function<void(const std::string&)>& on_call) {
  if (!params.is_object()) co_return jsonrpc::error(id, jsonrpc::kInvalidParams, "invalid params: expected an object");
  auto name_it = params.find("name");
  if (name_it == params.end() || !name_it->is_string())
    co_return jsonrpc::error(id, jsonrpc::kInvalidParams, "invalid params: `name` must be a string");
  const std::string& name = name_it->get_ref<const std::string&>();
  Json input = Json::object();
  if (auto args = params.find("arguments"); args != params.end() && !args->is_null()) {
    if (!args->is_object())
      co_return jsonrpc::error(id, jsonrpc::kInvalidParams, "invalid params: `arguments` must be an object");
    input = *args;
  }
  // A call sent before the page listens would be lost: it waits for the
  // page's tools as a listing does, then is checked against them.
  if (!co_await tools_registered()) co_return jsonrpc::error(id, jsonrpc::kInternalError, kStillStarting);
  if (shared_->tools.rejects(name)) co_return jsonrpc::error(id, jsonrpc::kInvalidParams, "unknown tool: " + name);

  auto channel = std::make_shared<RelayChannel>(co_await asio::this_coro::executor, deadlines_);
  std::string call_id = random_call_id();
  shared_->pending_calls.insert(call_id, channel);
  if (on_call) on_call(call_id);

  Json event = Json::object();
  event["callId"] = call_id;
  event["name"] = name;
  event["input"] = std::move(input);
  if (auto emitted = sink_(kToolCallEvent, event); !emitted) {
    shared_->pending_calls.remove(call_id, channel.get());
    co_return jsonrpc::error(id, jsonrpc::kInternalError, "failed to reach the Norla UI: " + emitted.error().message);
  }

  std::optional<CallOutcome> answered = co_await channel->async_wait(options_.call_timeout, asio::use_awaitable);
  // A call that ends here without its answer is withdrawn from the page; one
  // the page may already have run is said to be of unknown outcome, so that
  // an agent does not do it twice.
  auto unknown_unless_withdrawn = [&](std::string text) {
    if (!options_.withdraw || options_.withdraw(call_id)) text += std::string("; ") + kUnknownOutcome;
    return text;
  };
  if (!answered) {
    shared_->pending_calls.remove(call_id, channel.get());
    co_return jsonrpc::result(id, text_result(unknown_unless_withdrawn(timeout_text(options_.call_timeout)), true));
  }
  CallOutcome& outcome = *answered;
  switch (outcome.kind) {
    case CallOutcome::Kind::Succeeded:
      co_return jsonrpc::result(id, text_result(std::move(outcome.text), false));
    case CallOutcome::Kind::Failed:
      co_return jsonrpc::result(id, text_result(std::move(outcome.text), true));
    case CallOutcome::Kind::Dropped:
      co_return jsonrpc::error(id, jsonrpc::kInternalError, "the Norla UI dropped the tool call (window reloaded?)");
    case CallOutcome::Kind::Cancelled:
      break;
  }
  co_return jsonrpc::error(id, jsonrpc::kInternalError, unknown_unless_withdrawn("the tool call was cancelled"));
}

}  // namespace norla::mcp
