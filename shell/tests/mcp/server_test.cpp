// The endpoint over real loopback sockets: binding, the guard before the body
// is read, timeouts, and a bounded load of good and hostile requests.
#include "mcp/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <thread>

namespace norla::mcp {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

constexpr const char* kToken = "SocketToken0123456789abcdefghijk";

// Plays the page: answers every relayed call from a thread of its own, as the
// main thread would, with a text made from the call's input.
class Responder {
 public:
  explicit Responder(McpShared& shared) : shared_(shared), thread_([this] { loop(); }) {}
  ~Responder() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  EventSink sink() {
    return [this](std::string_view, const Json& payload) -> Result<void> {
      std::lock_guard lock(mutex_);
      queue_.push_back(payload);
      changed_.notify_all();
      return Ok{};
    };
  }
  static std::string answer_for(const Json& input) { return "echo " + input.dump(); }

 private:
  void loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      Json call = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      shared_.pending_calls.settle(call["callId"], {CallOutcome::Kind::Succeeded, answer_for(call["input"])});
      lock.lock();
    }
  }
  McpShared& shared_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Json> queue_;
  bool stopping_ = false;
  std::thread thread_;
};

// Records the relayed calls and answers none; the test answers them.
class Page {
 public:
  EventSink sink() {
    return [this](std::string_view, const Json& payload) -> Result<void> {
      std::lock_guard lock(mutex_);
      calls_.push_back(payload);
      return Ok{};
    };
  }
  std::vector<Json> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  std::mutex mutex_;
  std::vector<Json> calls_;
};

// One blocking HTTP/1.1 connection.
class Client {
 public:
  explicit Client(uint16_t port) : socket_(io_) { socket_.connect({asio::ip::address_v4::loopback(), port}); }

  http::response<http::string_body> send(http::request<http::string_body> request) {
    request.prepare_payload();
    http::write(socket_, request);
    http::response<http::string_body> response;
    http::read(socket_, buffer_, response);
    return response;
  }
  // Raw bytes, then whatever comes back until the server closes.
  std::string raw(const std::string& bytes, bool half_close = false) {
    asio::write(socket_, asio::buffer(bytes));
    boost::system::error_code ec;
    if (half_close) socket_.shutdown(tcp::socket::shutdown_send, ec);
    std::string out;
    char chunk[4096];
    for (;;) {
      std::size_t n = socket_.read_some(asio::buffer(chunk), ec);
      if (ec) break;
      out.append(chunk, n);
    }
    return out;
  }
  tcp::socket& socket() { return socket_; }

 private:
  asio::io_context io_;
  tcp::socket socket_;
  beast::flat_buffer buffer_;
};

http::request<http::string_body> mcp_post(const Json& body, const std::string& session = {}) {
  http::request<http::string_body> r{http::verb::post, "/mcp", 11};
  r.set(http::field::host, "127.0.0.1");
  r.set(http::field::authorization, std::string("Bearer ") + kToken);
  r.set(http::field::content_type, "application/json");
  r.set(http::field::accept, "application/json, text/event-stream");
  if (!session.empty()) r.set("Mcp-Session-Id", session);
  r.body() = body.dump();
  return r;
}

Json initialize_request() {
  return {{"jsonrpc", "2.0"},
          {"id", 0},
          {"method", "initialize"},
          {"params",
           {{"protocolVersion", "2025-06-18"},
            {"capabilities", Json::object()},
            {"clientInfo", {{"name", "t"}, {"version", "1"}}}}}};
}

Json call_request(int id, const Json& arguments) {
  return {{"jsonrpc", "2.0"},
          {"id", id},
          {"method", "tools/call"},
          {"params", {{"name", "get_item"}, {"arguments", arguments}}}};
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    shared->token = kToken;
    shared->port = 0;
    ASSERT_TRUE(shared->tools.replace(Json::array({{{"name", "get_item"}, {"inputSchema", {{"type", "object"}}}}})));
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
  }
  void TearDown() override {
    if (server) server->stop();
    guard.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }
  void start(ServerOptions options = {}) {
    server = McpServer::start(
        io, shared, responder.sink(), [this](std::string_view line) { diagnostics.emplace_back(line); }, options);
    ASSERT_TRUE(server);
  }
  std::string open_session(Client& client) {
    auto r = client.send(mcp_post(initialize_request()));
    EXPECT_EQ(r.result_int(), 200) << r.body();
    return std::string(r["Mcp-Session-Id"]);
  }

  McpState shared = std::make_shared<McpShared>();
  Responder responder{*shared};
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard{io.get_executor()};
  std::vector<std::thread> threads;
  std::vector<std::string> diagnostics;
  std::unique_ptr<McpServer> server;
};

TEST_F(ServerTest, ASecondInstanceCannotBindAndRunsWithoutServer) {
  start();
  EXPECT_TRUE(shared->running);
  ASSERT_NE(shared->port, 0) << "port 0 becomes the port the system chose";
  EXPECT_EQ(shared->port, server->port());

  auto second = std::make_shared<McpShared>();
  second->token = "other";
  second->port = shared->port;
  std::vector<std::string> lines;
  auto refused = McpServer::start(io, second, responder.sink(), [&](std::string_view l) { lines.emplace_back(l); });
  EXPECT_FALSE(refused);
  EXPECT_FALSE(second->running);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "MCP server failed to bind 127.0.0.1:" + std::to_string(shared->port) + ": Address already in use");
  EXPECT_EQ(mcp_info(*second)["running"], false);
  EXPECT_EQ(mcp_info(*second)["url"], "http://127.0.0.1:" + std::to_string(shared->port) + "/mcp");
}

TEST_F(ServerTest, ACallRoundTripsOverOneKeptAliveConnection) {
  start();
  Client client(server->port());
  std::string session = open_session(client);
  for (int i = 0; i < 3; ++i) {
    auto r = client.send(mcp_post(call_request(i, {{"n", i}}), session));
    ASSERT_EQ(r.result_int(), 200);
    Json body = Json::parse(r.body());
    EXPECT_EQ(body["id"], i);
    EXPECT_EQ(body["result"]["content"][0]["text"], Responder::answer_for({{"n", i}}));
  }
  EXPECT_EQ(server->connections(), 1u);
}

TEST_F(ServerTest, RefusesBeforeTheBodyIsRead) {
  start();
  {
    Client client(server->port());
    std::string answer = client.raw(
        "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer wrong\r\nContent-Length: 100000000\r\n\r\n");
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 401")) << answer;
    EXPECT_NE(answer.find("missing or invalid bearer token"), std::string::npos);
    EXPECT_EQ(answer.find(kToken), std::string::npos);
  }
  {
    Client client(server->port());
    std::string answer = client.raw("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                                    std::string(kToken) + "\r\nContent-Length: 5000000\r\n\r\n");
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 413")) << answer;
  }
  {
    // A chunked body has no length up front: it is cut off at the limit.
    Client client(server->port());
    std::string chunk(64 * 1024, 'a');
    std::string request = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + std::string(kToken) +
                          "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (int i = 0; i < 70; ++i) request += "10000\r\n" + chunk + "\r\n";
    request += "0\r\n\r\n";
    boost::system::error_code ec;
    asio::write(client.socket(), asio::buffer(request), ec);  // the server may close mid-way
    std::string answer;
    char buf[4096];
    for (;;) {
      std::size_t n = client.socket().read_some(asio::buffer(buf), ec);
      if (ec) break;
      answer.append(buf, n);
    }
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 413")) << answer.substr(0, 80);
  }
}

TEST_F(ServerTest, AHalfSentRequestIsDroppedAfterTheHeaderDeadline) {
  ServerOptions options;
  options.header_timeout = 300ms;
  start(options);
  Client client(server->port());
  auto started = std::chrono::steady_clock::now();
  std::string answer = client.raw("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthor");
  EXPECT_TRUE(answer.empty());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

// Any local process can open connections without the token. However many it
// holds open, saying nothing, an agent with the token gets in at once, and
// the idle ones hold a small pool only, each for a few seconds.
TEST_F(ServerTest, IdleConnectionsWithoutTheTokenNeverLockAgentsOut) {
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = std::max<rlim_t>(files.rlim_cur, std::min<rlim_t>(files.rlim_max, 4096));
  setrlimit(RLIMIT_NOFILE, &files);
  ServerOptions options;
  options.header_timeout = 2s;
  start(options);
  asio::io_context client_io;
  std::vector<std::unique_ptr<tcp::socket>> idle;
  for (int i = 0; i < 512; ++i) {
    idle.push_back(std::make_unique<tcp::socket>(client_io));
    idle.back()->connect({asio::ip::address_v4::loopback(), server->port()});
  }
  for (int i = 0; i < 200 && server->unauthenticated() < options.max_unauthenticated; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(server->unauthenticated(), options.max_unauthenticated);

  auto started = std::chrono::steady_clock::now();
  Client agent(server->port());
  std::string session = open_session(agent);
  ASSERT_FALSE(session.empty());
  auto r = agent.send(mcp_post(call_request(1, {{"n", 1}}), session));
  EXPECT_EQ(Json::parse(r.body())["result"]["content"][0]["text"], Responder::answer_for({{"n", 1}}));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s) << "the agent waited for a slot";
  EXPECT_LE(server->connections(), options.max_unauthenticated + 1);

  // The idle ones that were left go after the header deadline; the agent's stays.
  for (int i = 0; i < 400 && server->connections() > 1; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(server->connections(), 1u);
  EXPECT_EQ(server->unauthenticated(), 0u);
  r = agent.send(mcp_post(call_request(2, {{"n", 2}}), session));
  EXPECT_EQ(r.result_int(), 200);
}

// A process the shell starts (WebKit's) must not inherit the listener or a
// connection: it would hold the port, or keep a closed connection open.
TEST_F(ServerTest, TheListenerAndItsConnectionsCloseOnExec) {
  start();
  Client client(server->port());
  open_session(client);
  int found = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::stoi(entry.path().filename().string());
    sockaddr_in address{};
    socklen_t size = sizeof address;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0 || address.sin_family != AF_INET ||
        ntohs(address.sin_port) != server->port())
      continue;
    ++found;
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC) << "descriptor " << fd;
  }
  EXPECT_EQ(found, 2) << "the listener and the one accepted connection";
}

TEST_F(ServerTest, ExpectContinueIsHonoured) {
  start();
  Client client(server->port());
  std::string body = initialize_request().dump();
  std::string head = "POST /mcp HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer " + std::string(kToken) +
                     "\r\nContent-Type: application/json\r\nExpect: 100-continue\r\nConnection: close\r\n"
                     "Content-Length: " +
                     std::to_string(body.size()) + "\r\n\r\n";
  asio::write(client.socket(), asio::buffer(head));
  char buf[64];
  std::size_t n = client.socket().read_some(asio::buffer(buf));
  EXPECT_TRUE(std::string(buf, n).starts_with("HTTP/1.1 100 Continue"));
  std::string rest = client.raw(body);
  EXPECT_NE(rest.find("HTTP/1.1 200"), std::string::npos) << rest;
}

// 20 sessions with 10 calls each in flight at once, all answered correctly,
// while 1000 hostile requests are all refused; nothing leaks afterwards.
TEST_F(ServerTest, LoadOfGoodAndHostileRequests) {
  start();
  const uint16_t port = server->port();

  std::atomic<int> wrong_answers{0}, failures{0};
  std::vector<std::thread> good;
  std::vector<std::string> sessions(20);
  for (int s = 0; s < 20; ++s) {
    Client client(port);
    sessions[s] = open_session(client);
  }
  for (int s = 0; s < 20; ++s) {
    for (int k = 0; k < 10; ++k) {
      good.emplace_back([&, s, k] {
        try {
          Client client(port);
          Json input = {{"session", s}, {"call", k}};
          auto r = client.send(mcp_post(call_request(k, input), sessions[s]));
          Json body = Json::parse(r.body());
          if (r.result_int() != 200 || body["id"] != k ||
              body["result"]["content"][0]["text"] != Responder::answer_for(input))
            ++wrong_answers;
        } catch (const std::exception&) {
          ++failures;
        }
      });
    }
  }

  std::atomic<int> not_refused{0};
  std::vector<std::thread> hostile;
  const std::string token(kToken);
  for (int t = 0; t < 8; ++t) {
    hostile.emplace_back([&, t] {
      for (int i = t; i < 1000; i += 8) {
        try {
          Client client(port);
          std::string head = "POST /mcp HTTP/1.1\r\n";
          std::string auth = "Authorization: Bearer " + token + "\r\n";
          std::string host = "Host: 127.0.0.1\r\n";
          std::string json = "Content-Type: application/json\r\n";
          std::string expect;  // the status line we must get; empty: no answer at all
          std::string request;
          switch (i % 10) {
            case 0:
              request = head + host + json + "Content-Length: 2\r\n\r\n{}", expect = "HTTP/1.1 401";
              break;
            case 1:
              request = head + host + "Authorization: Bearer nope\r\n" + json + "Content-Length: 2\r\n\r\n{}",
              expect = "HTTP/1.1 401";
              break;
            case 2:
              request = head + host + "Authorization: Bearer " + token.substr(0, token.size() - 1) +
                        "?\r\nContent-Length: 0\r\n\r\n",
              expect = "HTTP/1.1 401";
              break;
            case 3:
              request = head + host + "Authorization: Bearer  " + token + "\r\nContent-Length: 0\r\n\r\n",
              expect = "HTTP/1.1 401";
              break;
            case 4:
              request = head + "Host: evil.example\r\n" + auth + "Content-Length: 0\r\n\r\n", expect = "HTTP/1.1 403";
              break;
            case 5:
              request = head + host + "Origin: http://evil.example\r\n" + auth + "Content-Length: 0\r\n\r\n",
              expect = "HTTP/1.1 403";
              break;
            case 6:
              request = head + host + auth + json + "Content-Length: 9000000\r\n\r\n", expect = "HTTP/1.1 413";
              break;
            case 7: {
              std::string bad = "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":";
              request = head + host + auth + json + "Mcp-Session-Id: " + sessions[0] +
                        "\r\nContent-Length: " + std::to_string(bad.size()) + "\r\n\r\n" + bad;
              expect = "HTTP/1.1 400";
              break;
            }
            case 8:
              request = head + host + "Authoriz";  // half-sent, then the client goes away
              break;
            case 9: {
              std::string ping = "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}";
              request = head + host + auth + json +
                        "Mcp-Session-Id: forged\r\nContent-Length: " + std::to_string(ping.size()) +
                        "\r\nConnection: close\r\n\r\n" + ping;
              expect = "HTTP/1.1 404";
              break;
            }
          }
          std::string answer = client.raw(request, /*half_close=*/true);
          bool ok = expect.empty() ? answer.empty() : answer.starts_with(expect);
          if (!ok) ++not_refused;
        } catch (const std::exception&) {
          ++not_refused;
        }
      }
    });
  }

  // A well-formed session keeps working meanwhile.
  Client steady(port);
  std::string session = open_session(steady);
  for (int i = 0; i < 20; ++i) {
    auto r = steady.send(mcp_post(call_request(100 + i, {{"steady", i}}), session));
    EXPECT_EQ(Json::parse(r.body())["result"]["content"][0]["text"], Responder::answer_for({{"steady", i}}));
  }

  for (auto& t : good) t.join();
  for (auto& t : hostile) t.join();
  EXPECT_EQ(wrong_answers, 0);
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(not_refused, 0);
  EXPECT_EQ(shared->pending_calls.size(), 0u);
  EXPECT_EQ(server->transport().sessions().size(), 21u);
  // Every connection but the steady one closes once its client is gone.
  for (int i = 0; i < 200 && server->connections() > 1; ++i) std::this_thread::sleep_for(25ms);
  EXPECT_EQ(server->connections(), 1u);
}

// Waits for the page are timers, not threads: 200 calls wait at once on two io
// threads, the server keeps answering meanwhile, and every call then gets its
// own answer in whatever order the page gives them.
TEST_F(ServerTest, TwoHundredCallsWaitAtOnceOnTwoIoThreads) {
  Page page;
  server = McpServer::start(io, shared, page.sink(), [](std::string_view) {}, {});
  ASSERT_TRUE(server);
  Client setup(server->port());
  std::string session = open_session(setup);

  constexpr int kCalls = 200;
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kCalls; ++i) {
    clients.push_back(std::make_unique<Client>(server->port()));
    auto request = mcp_post(call_request(i, {{"n", i}}), session);
    request.prepare_payload();
    http::write(clients.back()->socket(), request);
  }
  for (int i = 0; i < 400 && shared->pending_calls.size() < kCalls; ++i) std::this_thread::sleep_for(25ms);
  ASSERT_EQ(shared->pending_calls.size(), static_cast<std::size_t>(kCalls));

  // Both io threads are free: a ping on another connection is answered now.
  Json ping = {{"jsonrpc", "2.0"}, {"id", "p"}, {"method", "ping"}};
  auto pong = setup.send(mcp_post(ping, session));
  EXPECT_EQ(Json::parse(pong.body())["result"], Json::object());

  auto calls = page.calls();
  ASSERT_EQ(calls.size(), static_cast<std::size_t>(kCalls));
  for (auto it = calls.rbegin(); it != calls.rend(); ++it)
    shared->pending_calls.settle((*it)["callId"], {CallOutcome::Kind::Succeeded, "for " + (*it)["input"].dump()});
  for (int i = 0; i < kCalls; ++i) {
    http::response<http::string_body> response;
    beast::flat_buffer buffer;
    http::read(clients[i]->socket(), buffer, response);
    Json body = Json::parse(response.body());
    EXPECT_EQ(body["id"], i);
    EXPECT_EQ(body["result"]["content"][0]["text"], "for " + Json({{"n", i}}).dump());
  }
  EXPECT_EQ(shared->pending_calls.size(), 0u);
}

}  // namespace
}  // namespace norla::mcp
