#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "mcp/transport.h"

namespace norla::mcp::testing {

inline constexpr const char* kToken = "TestToken0123456789abcdefghijklm";

// What the shell would emit to the page, recorded; a test plays the page.
class Page {
 public:
  Result<void> emit(std::string_view event, const Json& payload) {
    std::lock_guard lock(mutex_);
    if (fail_with) return make_error(*fail_with);
    events_.emplace_back(std::string(event), payload);
    changed_.notify_all();
    return Ok{};
  }
  EventSink sink() {
    return [this](std::string_view e, const Json& p) { return emit(e, p); };
  }
  // Waits for the n-th tool call (0-based) and returns its payload.
  Json call(std::size_t n, std::chrono::seconds timeout = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, timeout, [&] { return events_.size() > n; })) return nullptr;
    return events_[n].second;
  }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return events_.size();
  }
  std::vector<std::pair<std::string, Json>> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::optional<std::string> fail_with;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<std::string, Json>> events_;
};

// A clock the test moves by hand.
struct ManualClock {
  std::shared_ptr<std::atomic<int64_t>> ms = std::make_shared<std::atomic<int64_t>>(0);
  Sessions::Clock clock() const {
    return [ms = ms] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(ms->load())); };
  }
  void advance(std::chrono::milliseconds by) { *ms += by.count(); }
};

inline TransportOptions quick_options() {
  TransportOptions options;
  options.relay.call_timeout = std::chrono::seconds(20);
  options.relay.list_wait = std::chrono::milliseconds(300);
  options.relay.list_poll = std::chrono::milliseconds(20);
  return options;
}

// The transport on one io thread of its own, with no socket anywhere.
class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    shared = std::make_shared<McpShared>();
    shared->token = kToken;
    shared->port = 5720;
    thread = std::thread([this] { io.run(); });
  }
  void TearDown() override {
    shared->pending_calls.drop_all();
    guard.reset();
    thread.join();
  }

  void make(TransportOptions options = quick_options()) {
    transport = std::make_unique<McpTransport>(shared, page.sink(), options);
  }

  std::future<HttpResponse> send(HttpRequest request) {
    if (!transport) make();
    return boost::asio::co_spawn(boost::asio::make_strand(io), transport->handle(std::move(request)),
                                 boost::asio::use_future);
  }
  HttpResponse send_now(HttpRequest request) { return send(std::move(request)).get(); }

  static HttpRequest request(std::string method, std::string target = "/mcp") {
    HttpRequest r;
    r.method = std::move(method);
    r.target = std::move(target);
    r.headers = {{"Host", "127.0.0.1:5720"}, {"Authorization", std::string("Bearer ") + kToken}};
    return r;
  }
  static HttpRequest post(const Json& body, std::optional<std::string> session = std::nullopt) {
    HttpRequest r = request("POST");
    r.headers.emplace_back("Content-Type", "application/json");
    r.headers.emplace_back("Accept", "application/json, text/event-stream");
    if (session) r.headers.emplace_back("Mcp-Session-Id", *session);
    r.body = body.dump();
    return r;
  }
  static Json rpc(Json id, std::string method, Json params = Json::object()) {
    Json m = Json::object();
    m["jsonrpc"] = "2.0";
    if (!id.is_null()) m["id"] = std::move(id);
    m["method"] = std::move(method);
    m["params"] = std::move(params);
    return m;
  }
  static Json initialize(std::string version = "2025-06-18") {
    return rpc(1, "initialize",
               {{"protocolVersion", version},
                {"capabilities", Json::object()},
                {"clientInfo", {{"name", "test"}, {"version", "1"}}}});
  }
  static Json body(const HttpResponse& r) { return Json::parse(r.body); }

  // Initialises a session and sends its "initialized" notification.
  std::string open_session(std::string version = "2025-06-18") {
    auto r = send_now(post(initialize(version)));
    EXPECT_EQ(r.status, 200u) << r.body;
    std::string id(r.header("Mcp-Session-Id").value_or(""));
    EXPECT_EQ(send_now(post(rpc(nullptr, "notifications/initialized"), id)).status, 202u);
    return id;
  }

  static Json tool(std::string name) {
    return {{"name", std::move(name)}, {"inputSchema", {{"type", "object"}, {"properties", Json::object()}}}};
  }

  McpState shared;
  Page page;
  boost::asio::io_context io;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard{io.get_executor()};
  std::thread thread;
  std::unique_ptr<McpTransport> transport;
};

}  // namespace norla::mcp::testing
