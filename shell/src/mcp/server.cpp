#include "mcp/server.h"

#include <malloc.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <list>
#include <mutex>

#include "base/log.h"

namespace norla::mcp {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// One accepted connection, as the server's bookkeeping sees it.
struct Connection {
  explicit Connection(tcp::socket socket) : stream(std::move(socket)) {}
  beast::tcp_stream stream;
  std::list<std::weak_ptr<Connection>>::iterator
      waiting;  // in the unauthenticated pool while it has not shown the token
  bool authenticated = false;
};

}  // namespace

struct McpServer::Impl {
  Impl(asio::io_context& io, McpState shared, EventSink sink, ServerOptions options, Diagnostic diagnostic)
      : io(io),
        acceptor(asio::make_strand(io)),
        shared(shared),
        transport(shared, std::move(sink), options.transport),
        options(options),
        diagnostic(std::move(diagnostic)) {}

  asio::io_context& io;
  tcp::acceptor acceptor;
  McpState shared;
  McpTransport transport;
  ServerOptions options;
  Diagnostic diagnostic;
  uint16_t port = 0;
  std::atomic<std::size_t> connections{0};

  // Connections that have not shown the token, oldest first.
  std::mutex pool_mutex;
  std::list<std::weak_ptr<Connection>> unauthenticated;

  // Takes a new connection into the unauthenticated pool; when the pool (or
  // the whole server) is full the oldest waiting connection makes room.
  // False when nothing can make room: the newcomer is refused.
  bool admit(const std::shared_ptr<Connection>& connection) {
    std::lock_guard lock(pool_mutex);
    const bool full = connections.load() >= options.max_connections;
    if (full || unauthenticated.size() >= options.max_unauthenticated) {
      if (unauthenticated.empty()) return false;
      evict_locked(unauthenticated.begin());
    }
    connection->waiting = unauthenticated.insert(unauthenticated.end(), connection);
    return true;
  }

  // The connection showed the token: it leaves the pool for good.
  void authenticate(Connection& connection) {
    std::lock_guard lock(pool_mutex);
    if (connection.authenticated) return;
    connection.authenticated = true;
    unauthenticated.erase(connection.waiting);
  }

  void forget(Connection& connection) {
    std::lock_guard lock(pool_mutex);
    if (!connection.authenticated) unauthenticated.erase(connection.waiting);
    connection.authenticated = true;  // out of the pool either way
  }

  void evict_locked(std::list<std::weak_ptr<Connection>>::iterator it) {
    if (auto victim = it->lock()) {
      victim->authenticated = true;  // out of the pool
      // Closed on its own strand; its pending read then ends.
      asio::post(victim->stream.get_executor(), [victim] {
        boost::system::error_code ec;
        victim->stream.socket().close(ec);
      });
    }
    unauthenticated.erase(it);
  }
};

namespace {

// Counts a connection for as long as its coroutine lives.
class ConnectionCount {
 public:
  explicit ConnectionCount(std::atomic<std::size_t>& count) : count_(count) { ++count_; }
  ~ConnectionCount() { --count_; }
  ConnectionCount(const ConnectionCount&) = delete;
  ConnectionCount& operator=(const ConnectionCount&) = delete;

 private:
  std::atomic<std::size_t>& count_;
};

HttpRequest to_request(const http::request_header<>& head) {
  HttpRequest out;
  out.method = std::string(head.method_string());
  out.target = std::string(head.target());
  for (const auto& field : head) out.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  return out;
}

http::response<http::string_body> to_response(HttpResponse response, unsigned version, bool keep_alive) {
  http::response<http::string_body> out{static_cast<http::status>(response.status), version};
  for (auto& [name, value] : response.headers) out.set(name, value);
  out.body() = std::move(response.body);
  out.keep_alive(keep_alive);
  out.prepare_payload();
  return out;
}

bool transient_accept_error(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == asio::error::connection_aborted || ec == asio::error::connection_reset ||
         ec == boost::system::errc::too_many_files_open_in_system;
}

asio::awaitable<void> write(beast::tcp_stream& stream, McpServer::Impl& impl, HttpResponse response, unsigned version,
                            bool keep_alive, boost::system::error_code& ec) {
  auto out = to_response(std::move(response), version, keep_alive);
  stream.expires_after(impl.options.write_timeout);
  co_await http::async_write(stream, out, asio::redirect_error(asio::use_awaitable, ec));
}

// Leaves the pool on every path out of the connection's coroutine.
class PoolExit {
 public:
  PoolExit(McpServer::Impl& impl, Connection& connection) : impl_(impl), connection_(connection) {}
  ~PoolExit() { impl_.forget(connection_); }
  PoolExit(const PoolExit&) = delete;
  PoolExit& operator=(const PoolExit&) = delete;

 private:
  McpServer::Impl& impl_;
  Connection& connection_;
};

asio::awaitable<void> serve(std::shared_ptr<McpServer::Impl> impl, std::shared_ptr<Connection> connection) {
  ConnectionCount counted(impl->connections);
  PoolExit pooled(*impl, *connection);
  beast::tcp_stream& stream = connection->stream;
  boost::system::error_code ec;
  // Small answers go out at once instead of waiting on delayed acknowledgements.
  stream.socket().set_option(tcp::no_delay(true), ec);
  beast::flat_buffer buffer;
  bool first = true;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(16 * 1024);
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());  // decided after the guard, below
    stream.expires_after(first ? impl->options.header_timeout : impl->options.idle_timeout);
    first = false;
    co_await http::async_read_header(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;  // closed, timed out or malformed: nothing to answer
    stream.expires_after(impl->options.read_timeout);

    const auto& head = parser.get();
    HttpRequest request = to_request(head);
    if (auto refused = impl->transport.screen(request)) {
      co_await write(stream, *impl, std::move(*refused), head.version(), false, ec);
      break;
    }
    impl->authenticate(*connection);
    const std::size_t max_body = impl->options.transport.max_body;
    if (parser.content_length() && *parser.content_length() > max_body) {
      co_await write(stream, *impl, McpTransport::too_large(), head.version(), false, ec);
      break;
    }
    parser.body_limit(max_body);
    if (auto expect = request.header("Expect");
        expect && beast::iequals(beast::string_view(expect->data(), expect->size()), "100-continue")) {
      http::response<http::empty_body> go_on{http::status::continue_, head.version()};
      co_await http::async_write(stream, go_on, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
    }
    co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == http::error::body_limit) {
      co_await write(stream, *impl, McpTransport::too_large(), head.version(), false, ec);
      break;
    }
    if (ec) break;

    const unsigned version = parser.get().version();
    const bool keep_alive = parser.get().keep_alive();
    request.body = std::move(parser.get().body());
    const bool large = request.body.size() >= 1024 * 1024;
    // The answer may wait for the interface; the call's own timer bounds that.
    stream.expires_never();
    HttpResponse response;
    try {
      response = co_await impl->transport.handle(std::move(request));
    } catch (const std::exception& e) {
      log::error(std::string("MCP request failed: ") + e.what());
      response = {500, {{"Content-Type", "text/plain; charset=utf-8"}}, "internal error"};
    }
    co_await write(stream, *impl, std::move(response), version, keep_alive, ec);
    // A large body came from the heap's arenas, which keep it otherwise: a
    // burst of large calls would leave the shell grown for good.
    if (large) malloc_trim(0);
    if (ec || !keep_alive) break;
  }
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
}

// Accepts with close-on-exec set from the first instant: a process the shell
// starts meanwhile (WebKit's web and network processes) must not inherit a
// connection, or it keeps it open after the shell closed it.
int accept_private(int listener) { return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK); }

asio::awaitable<void> accept_loop(std::shared_ptr<McpServer::Impl> impl) {
  asio::steady_timer backoff(impl->acceptor.get_executor());
  for (;;) {
    boost::system::error_code ec;
    co_await impl->acceptor.async_wait(tcp::acceptor::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted || !impl->acceptor.is_open()) break;
    int fd = ec ? -1 : accept_private(impl->acceptor.native_handle());
    if (fd < 0 && !ec) ec.assign(errno, boost::system::system_category());
    if (ec == asio::error::would_block || ec == asio::error::try_again || ec == asio::error::interrupted) continue;
    if (ec && transient_accept_error(ec)) {
      backoff.expires_after(std::chrono::milliseconds(50));
      co_await backoff.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    if (ec) {
      impl->diagnostic("MCP server exited: " + ec.message());
      break;
    }
    tcp::socket socket(asio::make_strand(impl->io));
    socket.assign(tcp::v4(), fd, ec);
    if (ec) {
      ::close(fd);
      continue;
    }
    auto connection = std::make_shared<Connection>(std::move(socket));
    if (!impl->admit(connection)) continue;  // the socket closes here
    auto executor = connection->stream.get_executor();
    asio::co_spawn(executor, serve(impl, std::move(connection)), asio::detached);
  }
  impl->shared->running.store(false, std::memory_order_seq_cst);
}

}  // namespace

std::unique_ptr<McpServer> McpServer::start(asio::io_context& io, McpState shared, EventSink sink,
                                            const Diagnostic& diagnostic, ServerOptions options) {
  auto impl = std::make_shared<Impl>(io, shared, std::move(sink), options, diagnostic);
  const std::string address = "127.0.0.1:" + std::to_string(shared->port);
  tcp::endpoint endpoint(asio::ip::address_v4::loopback(), shared->port);
  boost::system::error_code ec;
  if (int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); fd < 0)
    ec.assign(errno, boost::system::system_category());
  else
    impl->acceptor.assign(tcp::v4(), fd, ec);
  // As every server on this system does: a restart may bind over connections
  // still in TIME_WAIT. A second listener on the port is still refused.
  if (!ec) impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(endpoint, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    diagnostic("MCP server failed to bind " + address + ": " + ec.message());
    return nullptr;
  }
  impl->acceptor.non_blocking(true, ec);
  if (ec) {
    diagnostic("MCP server listener setup failed: " + ec.message());
    return nullptr;
  }
  impl->port = impl->acceptor.local_endpoint().port();
  if (shared->port == 0) shared->port = impl->port;

  shared->running.store(true, std::memory_order_seq_cst);
  log::info("[norla] MCP server listening on " + endpoint_url(impl->port));
  asio::co_spawn(impl->acceptor.get_executor(), accept_loop(impl), asio::detached);
  return std::unique_ptr<McpServer>(new McpServer(std::move(impl)));
}

McpServer::~McpServer() = default;

uint16_t McpServer::port() const { return impl_->port; }
const McpTransport& McpServer::transport() const { return impl_->transport; }
std::size_t McpServer::connections() const { return impl_->connections.load(); }
std::size_t McpServer::unauthenticated() const {
  std::lock_guard lock(impl_->pool_mutex);
  return impl_->unauthenticated.size();
}

void McpServer::stop() {
  asio::post(impl_->acceptor.get_executor(), [impl = impl_] {
    boost::system::error_code ec;
    impl->acceptor.close(ec);
  });
  impl_->shared->pending_calls.drop_all();
}

}  // namespace norla::mcp
