// What the relay of a tool call costs: a "tools/call" round trip through the
// real MCP server with an in-process responder (a thread of its own, as the
// main thread answers in the app) against a bare request on the same server
// and connection in the same run. Prints medians, p90 and p99 per kind and
// what the relay adds at the median (budget: < 100 µs).
//   build/release/bench/bench_mcp_relay [requests per kind, default 20000]
// clang-format off
#include <utility>  // before Boost: asio uses std::exchange without including it
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
// clang-format on
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mcp/server.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using norla::mcp::CallOutcome;
using norla::mcp::Json;
using Clock = std::chrono::steady_clock;

constexpr const char* kToken = "BenchToken0123456789abcdefghijkl";

// Plays the page: takes each relayed call off a queue and answers it from a
// thread of its own, or answers at once from inside the emit (the relay's own
// cost, without a thread to wake).
class Responder {
 public:
  explicit Responder(norla::mcp::McpShared& shared) : shared_(shared), thread_([this] { loop(); }) {}
  ~Responder() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  norla::mcp::EventSink sink() {
    return [this](std::string_view, const Json& payload) -> norla::Result<void> {
      if (answer_inline) {
        shared_.pending_calls.settle(payload["callId"].get<std::string>(), answer());
        return norla::Ok{};
      }
      {
        std::lock_guard lock(mutex_);
        queue_.push_back(payload["callId"].get<std::string>());
      }
      changed_.notify_one();
      return norla::Ok{};
    };
  }

  std::atomic<bool> answer_inline{false};

 private:
  static CallOutcome answer() { return {CallOutcome::Kind::Succeeded, R"({"id":"item-1","title":"Bench"})"}; }
  void loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      std::string id = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      shared_.pending_calls.settle(id, answer());
      lock.lock();
    }
  }
  norla::mcp::McpShared& shared_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> queue_;
  bool stopping_ = false;
  std::thread thread_;
};

http::request<http::string_body> request(http::verb verb, std::string body, const std::string& session) {
  http::request<http::string_body> r{verb, "/mcp", 11};
  r.set(http::field::host, "127.0.0.1");
  r.set(http::field::authorization, std::string("Bearer ") + kToken);
  if (verb == http::verb::post) {
    r.set(http::field::content_type, "application/json");
    r.set(http::field::accept, "application/json, text/event-stream");
  }
  if (!session.empty()) r.set("Mcp-Session-Id", session);
  r.body() = std::move(body);
  r.prepare_payload();
  return r;
}

struct Figures {
  double median, p90, p99;
};

Figures figures(std::vector<double> us) {
  std::sort(us.begin(), us.end());
  auto at = [&](double q) { return us[std::min(us.size() - 1, static_cast<std::size_t>(q * us.size()))]; };
  return {at(0.5), at(0.9), at(0.99)};
}

}  // namespace

int main(int argc, char** argv) {
  const int per_kind = argc > 1 ? std::max(100, std::atoi(argv[1])) : 20000;

  auto shared = std::make_shared<norla::mcp::McpShared>();
  shared->token = kToken;
  shared->port = 0;
  Responder responder(*shared);
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { io.run(); });  // the app's io threads
  auto server = norla::mcp::McpServer::start(io, shared, responder.sink(), [](std::string_view line) {
    std::fprintf(stderr, "[norla] %.*s\n", static_cast<int>(line.size()), line.data());
  });
  if (!server) return 1;

  asio::io_context client_io;
  tcp::socket socket(client_io);
  socket.connect({asio::ip::address_v4::loopback(), server->port()});
  socket.set_option(tcp::no_delay(true));
  beast::flat_buffer buffer;
  auto send = [&](const http::request<http::string_body>& r) {
    http::write(socket, r);
    http::response<http::string_body> answer;
    http::read(socket, buffer, answer);
    return answer;
  };

  Json init = {{"jsonrpc", "2.0"},
               {"id", 0},
               {"method", "initialize"},
               {"params",
                {{"protocolVersion", "2025-06-18"},
                 {"capabilities", Json::object()},
                 {"clientInfo", {{"name", "bench"}, {"version", "1"}}}}}};
  auto opened = send(request(http::verb::post, init.dump(), {}));
  const std::string session(opened["Mcp-Session-Id"]);
  Json tools = Json::array();
  for (const char* name : {"get_item", "search_items", "create_item"})
    tools.push_back({{"name", name}, {"inputSchema", {{"type", "object"}}}});
  (void)shared->tools.replace(tools);

  // The bare request: socket, Beast's parser and writer, the guards and the
  // route, no JSON-RPC. Ping adds the JSON-RPC framing and the session.
  const auto bare = request(http::verb::get, {}, session);
  const auto ping = request(http::verb::post, R"({"jsonrpc":"2.0","id":1,"method":"ping"})", session);
  const auto call = request(
      http::verb::post,
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"get_item","arguments":{"id":"item-1"}}})",
      session);

  struct Kind {
    const char* name;
    const http::request<http::string_body>* request;
    unsigned status;
    bool answer_inline;
    std::vector<double> us;
  };
  std::vector<Kind> kinds = {{"bare request (GET /mcp, 405)", &bare, 405, false, {}},
                             {"ping (JSON-RPC, session)", &ping, 200, false, {}},
                             {"tools/call, responder thread", &call, 200, false, {}},
                             {"tools/call, answered in emit", &call, 200, true, {}}};
  for (int i = 0; i < 2000; ++i)
    for (auto& k : kinds) {  // warm-up
      responder.answer_inline = k.answer_inline;
      send(*k.request);
    }

  // Interleaved in blocks, so all kinds see the same machine.
  constexpr int kBlock = 500;
  for (int done = 0; done < per_kind; done += kBlock) {
    for (auto& k : kinds) {
      responder.answer_inline = k.answer_inline;
      for (int i = 0; i < kBlock && done + i < per_kind; ++i) {
        auto started = Clock::now();
        auto answer = send(*k.request);
        k.us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - started).count());
        if (answer.result_int() != k.status) {
          std::fprintf(stderr, "%s answered %u: %s\n", k.name, answer.result_int(), answer.body().c_str());
          return 1;
        }
      }
    }
  }

  std::printf("%d requests per kind over one kept-alive loopback connection, 2 io threads\n", per_kind);
  std::printf("%-32s %10s %10s %10s\n", "", "median µs", "p90 µs", "p99 µs");
  std::vector<Figures> f;
  for (auto& k : kinds) {
    f.push_back(figures(k.us));
    std::printf("%-32s %10.1f %10.1f %10.1f\n", k.name, f.back().median, f.back().p90, f.back().p99);
  }
  auto added = [&](const char* what, std::size_t k) {
    std::printf("%s adds over the bare request: %.1f µs at the median, %.1f µs at p99\n", what,
                f[k].median - f[0].median, f[k].p99 - f[0].p99);
  };
  added("relay with a responder thread", 2);
  added("relay answered in the emit   ", 3);
  std::printf("(budget: the relay adds < 100 µs at the median)\n");
  std::printf("pending calls left: %zu\n", shared->pending_calls.size());

  server->stop();
  guard.reset();
  io.stop();
  for (auto& t : threads) t.join();
  return 0;
}
