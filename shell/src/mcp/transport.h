#pragma once

// clang-format off
#include <utility>  // before Boost: asio uses std::exchange without including it
#include <boost/asio/awaitable.hpp>
// clang-format on
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/norla_server.h"
#include "mcp/sessions.h"
#include "mcp/state.h"

// The HTTP side of the endpoint apart from sockets: the bearer guard, the
// loopback guard, the route and MCP's Streamable HTTP transport with stateful
// sessions. A request goes in, a response comes out.
namespace norla::mcp {

inline constexpr const char* kUnauthorized = "missing or invalid bearer token";
inline constexpr std::size_t kMaxBodyBytes = 4 * 1024 * 1024;

struct HttpRequest {
  std::string method;  // "POST", "GET", …
  std::string target;  // path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first field of that name (case-insensitive).
  std::optional<std::string_view> header(std::string_view name) const;
};

struct HttpResponse {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::optional<std::string_view> header(std::string_view name) const;
};

// How a client takes a request's answer.
enum class AnswerForm { Json, EventStream };

struct TransportOptions {
  RelayOptions relay;
  SessionLimits sessions;
  std::size_t max_body = kMaxBodyBytes;
  Sessions::Clock clock = &std::chrono::steady_clock::now;
};

class McpTransport {
 public:
  McpTransport(McpState shared, EventSink sink, TransportOptions options = {});

  // Everything decided by the request line and headers alone: the bearer
  // guard, the route and the loopback guard. The socket layer asks this before
  // it reads a body, so a refused peer never gets to send megabytes.
  std::optional<HttpResponse> screen(const HttpRequest& head) const;

  // Answers one request. Call it on a strand (each connection has its own):
  // relayed calls wait on timers there, never blocking a thread.
  boost::asio::awaitable<HttpResponse> handle(HttpRequest request);

  // A request whose body exceeded the limit while being read.
  static HttpResponse too_large();

  const Sessions& sessions() const { return sessions_; }
  const McpShared& shared() const { return *shared_; }

 private:
  boost::asio::awaitable<HttpResponse> post(const HttpRequest& request);
  boost::asio::awaitable<HttpResponse> post_modern(const HttpRequest& request, const Json& message, AnswerForm form);
  HttpResponse end_session(const HttpRequest& request);

  McpState shared_;
  NorlaMcpServer server_;
  Sessions sessions_;
  std::size_t max_body_;
  std::string expected_authorization_;
};

// The guards, apart for tests.
bool authorized(std::string_view header_value, std::string_view expected);
bool loopback_host(std::string_view host);
bool loopback_origin(std::string_view origin);

}  // namespace norla::mcp
