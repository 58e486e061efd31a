#include "mcp/norla_server.h"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <optional>

#include "mcp/jsonrpc.h"

namespace norla::mcp {
namespace {

namespace asio = boost::asio;

// The waiting side of a relayed call: a timer on the connection's strand that
// expires at the call's deadline. An answer, from whatever thread, is posted
// to that strand, stored, and wakes the waiter by cancelling the timer.
class TimerChannel final : public AnswerChannel, public std::enable_shared_from_this<TimerChannel> {
 public:
  explicit TimerChannel(const asio::any_io_executor& executor) : timer(executor) {}

  void deliver(CallOutcome outcome) override {
    asio::post(timer.get_executor(), [self = shared_from_this(), outcome = std::move(outcome)]() mutable {
      if (self->outcome) return;
      self->outcome = std::move(outcome);
      self->timer.cancel();
    });
  }

  asio::steady_timer timer;
  std::optional<CallOutcome> outcome;  // touched on the strand only
};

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

Json initialize_result(const std::string& protocol_version) {
  Json out = Json::object();
  out["protocolVersion"] = protocol_version;
  out["capabilities"] = Json::object();
  out["capabilities"]["tools"] = Json::object();
  out["serverInfo"] = Json::object();
  out["serverInfo"]["name"] = kServerName;
  out["serverInfo"]["version"] = kServerVersion;
  out["instructions"] = kInstructions;
  return out;
}

std::string timeout_text(std::chrono::steady_clock::duration timeout) {
  using namespace std::chrono;
  auto ms = duration_cast<milliseconds>(timeout).count();
  std::string amount = ms % 1000 == 0 ? std::to_string(ms / 1000) + "s" : std::to_string(ms) + "ms";
  return "tool call timed out after " + amount;
}

NorlaMcpServer::NorlaMcpServer(McpState shared, EventSink sink, RelayOptions options)
    : shared_(std::move(shared)), sink_(std::move(sink)), options_(options) {}

asio::awaitable<Json> NorlaMcpServer::handle(const Json& request, std::function<void(const std::string&)> on_call) {
  const Json& id = request["id"];
  const std::string& method = request["method"].get_ref<const std::string&>();
  static const Json kNoParams = Json::object();
  auto params_it = request.find("params");
  const Json& params = params_it == request.end() ? kNoParams : *params_it;

  if (method == "ping") co_return jsonrpc::result(id, Json::object());
  if (method == "tools/list") co_return co_await list_tools(id);
  if (method == "tools/call") co_return co_await call_tool(id, params, on_call);
  // The other listings exist and are empty; everything else is unknown.
  if (method == "resources/list") co_return jsonrpc::result(id, Json{{"resources", Json::array()}});
  if (method == "resources/templates/list") co_return jsonrpc::result(id, Json{{"resourceTemplates", Json::array()}});
  if (method == "prompts/list") co_return jsonrpc::result(id, Json{{"prompts", Json::array()}});
  co_return jsonrpc::error(id, jsonrpc::kMethodNotFound, "Method not found: " + method);
}

// The interface registers its tools once its planner view is up; an agent
// that connects earlier waits for them rather than seeing an empty list.
asio::awaitable<Json> NorlaMcpServer::list_tools(const Json& id) {
  auto deadline = std::chrono::steady_clock::now() + options_.list_wait;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    auto tools = shared_->tools.list();
    if (!tools.empty()) {
      Json result = Json::object();
      result["tools"] = Json(std::move(tools));
      co_return jsonrpc::result(id, std::move(result));
    }
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) co_return jsonrpc::error(id, jsonrpc::kInternalError, kStillStarting);
    timer.expires_after(std::min<std::chrono::steady_clock::duration>(options_.list_poll, deadline - now));
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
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
  if (shared_->tools.rejects(name)) co_return jsonrpc::error(id, jsonrpc::kInvalidParams, "unknown tool: " + name);

  auto channel = std::make_shared<TimerChannel>(co_await asio::this_coro::executor);
  channel->timer.expires_after(options_.call_timeout);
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

  // Nothing can reach the strand before this wait starts, so an answer that
  // came quickly is stored by the posted handler and cancels the wait.
  boost::system::error_code ec;
  if (!channel->outcome) co_await channel->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (!channel->outcome) {
    shared_->pending_calls.remove(call_id, channel.get());
    co_return jsonrpc::result(id, text_result(timeout_text(options_.call_timeout), true));
  }
  CallOutcome& outcome = *channel->outcome;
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
  co_return jsonrpc::error(id, jsonrpc::kInternalError, "the tool call was cancelled");
}

}  // namespace norla::mcp
