#pragma once

// clang-format off
#include <utility>  // before Boost: asio uses std::exchange without including it
#include <boost/asio/io_context.hpp>
// clang-format on
#include <chrono>
#include <cstddef>
#include <memory>

#include "mcp/transport.h"

// The endpoint's sockets: a loopback listener and one coroutine per
// connection on its own strand of the shell's io threads. Everything a request
// means is decided by McpTransport.
namespace norla::mcp {

struct ServerOptions {
  TransportOptions transport;
  // A new connection's first request header must arrive within this: a peer
  // that connects and says nothing holds nothing for long.
  std::chrono::steady_clock::duration header_timeout = std::chrono::seconds(5);
  // A request's header and body must arrive within this; a half-sent request is dropped.
  std::chrono::steady_clock::duration read_timeout = std::chrono::seconds(30);
  // How long a kept-alive connection may sit without a new request.
  std::chrono::steady_clock::duration idle_timeout = std::chrono::minutes(5);
  std::chrono::steady_clock::duration write_timeout = std::chrono::seconds(30);
  std::size_t max_connections = 512;
  // Connections that have not yet shown the token. Any local process can open
  // them, so they have a small pool of their own: a newcomer takes the place
  // of the oldest, and an agent with the token always gets in.
  std::size_t max_unauthenticated = 64;
};

class McpServer {
 public:
  // Binds 127.0.0.1:port on the calling thread, so a port conflict is known
  // before the window shows, then serves on `io`. Failures are reported
  // through `diagnostic` and answered with null; `running` stays false.
  static std::unique_ptr<McpServer> start(boost::asio::io_context& io, McpState shared, EventSink sink,
                                          const Diagnostic& diagnostic, ServerOptions options = {});
  ~McpServer();

  uint16_t port() const;
  const McpTransport& transport() const;
  std::size_t connections() const;
  std::size_t unauthenticated() const;

  // Stops accepting and closes the listener; calls in flight end as dropped.
  void stop();

  struct Impl;

 private:
  explicit McpServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace norla::mcp
