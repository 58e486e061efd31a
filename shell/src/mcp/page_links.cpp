#include "mcp/page_links.h"

#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <deque>
#include <set>
#include <vector>

#include "base/log.h"

namespace norla::mcp {

namespace asio = boost::asio;
using Stream = asio::local::stream_protocol;

namespace {

constexpr std::size_t kMaxTokenLine = 1024;
// A tool's answer can be long; a page that sends more is cut off.
constexpr std::size_t kMaxLine = 64 * 1024 * 1024;
constexpr std::string_view kCommand = "mcp_tool_result";

struct Link {
  explicit Link(Stream::socket s) : socket(std::move(s)) {}
  Stream::socket socket;
  std::deque<std::string> out;                 // lines to write, the first being written
  std::set<std::string, std::less<>> waiting;  // call ids asked here, not yet answered
};

bool same_user(Stream::socket& socket) {
  ucred peer{};
  socklen_t size = sizeof peer;
  return getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == getuid();
}

}  // namespace

struct PageLinks::Impl : std::enable_shared_from_this<PageLinks::Impl> {
  Impl(asio::io_context& io, std::string token, McpState state)
      : strand(asio::make_strand(io)), acceptor(strand), token(std::move(token)), state(std::move(state)) {}

  asio::strand<asio::io_context::executor_type> strand;
  Stream::acceptor acceptor;
  std::string token;
  McpState state;
  // Everything below on the strand only.
  std::vector<std::shared_ptr<Link>> links;
  std::atomic<std::size_t> count{0};
  bool stopped = false;

  asio::awaitable<void> accept() {
    auto self = shared_from_this();
    for (;;) {
      boost::system::error_code ec;
      Stream::socket socket = co_await acceptor.async_accept(strand, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        if (stopped || ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
        log::warn("[norla] page link: accept failed: " + ec.message());
        continue;
      }
      asio::co_spawn(strand, serve(std::make_shared<Link>(std::move(socket))), asio::detached);
    }
  }

  asio::awaitable<void> serve(std::shared_ptr<Link> link) {
    auto self = shared_from_this();
    std::string input;
    boost::system::error_code ec;
    if (!same_user(link->socket)) {
      log::warn("[norla] page link: refused a process of another user");
      co_return;
    }
    std::size_t n = co_await asio::async_read_until(link->socket, asio::dynamic_buffer(input, kMaxTokenLine), '\n',
                                                    asio::redirect_error(asio::use_awaitable, ec));
    if (ec || !opens_with_token(std::string_view(input).substr(0, n - 1))) {
      log::warn("[norla] page link: refused a page without the token");
      co_return;
    }
    input.erase(0, n);
    if (stopped) co_return;
    links.push_back(link);
    ++count;
    log::info("[norla] MCP: a page process linked");
    for (;;) {
      n = co_await asio::async_read_until(link->socket, asio::dynamic_buffer(input, kMaxLine), '\n',
                                          asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      on_line(*link, std::string_view(input).substr(0, n - 1));
      input.erase(0, n);
    }
    if (ec != asio::error::eof && ec != asio::error::operation_aborted)
      log::warn("[norla] page link: closed: " + ec.message());
    std::erase(links, link);
    --count;
    // The page's process went (or the shell stops): what it owed will not come.
    for (auto waiting = std::move(link->waiting); const auto& id : waiting) release(*link, id);
  }

  bool opens_with_token(std::string_view line) const {
    Json first = Json::parse(line, nullptr, false);
    auto sent = first.is_object() ? first.find("token") : first.end();
    if (!first.is_object() || sent == first.end() || !sent->is_string()) return false;
    const auto& text = sent->get_ref<const std::string&>();
    return text.size() == token.size() && sodium_memcmp(text.data(), token.data(), token.size()) == 0;
  }

  void on_line(Link& link, std::string_view line) {
    Json message = Json::parse(line, nullptr, false);
    if (message.is_object()) {
      if (auto dropped = message.find("dropped"); dropped != message.end() && dropped->is_array()) {
        for (const auto& id : *dropped)
          if (id.is_string()) release(link, id.get_ref<const std::string&>());
        return;
      }
      auto cmd = message.find("cmd");
      auto args = message.find("args");
      if (cmd != message.end() && *cmd == kCommand && args != message.end() && args->is_object()) {
        auto id = args->find("callId");
        auto ok = args->find("ok");
        auto payload = args->find("payload");
        if (id != args->end() && id->is_string() && ok != args->end() && ok->is_boolean() && payload != args->end() &&
            payload->is_string()) {
          const auto& call = id->get_ref<const std::string&>();
          link.waiting.erase(call);
          using Kind = CallOutcome::Kind;
          state->pending_calls.settle(
              call, {ok->get<bool>() ? Kind::Succeeded : Kind::Failed, std::move(payload->get_ref<std::string&>())});
          return;
        }
      }
    }
    log::warn("[norla] page link: ignored a line that is no answer");
  }

  // The call will not be answered here; it ends as dropped unless another page may still answer it.
  void release(Link& link, const std::string& id) {
    link.waiting.erase(id);
    for (const auto& other : links)
      if (other->waiting.contains(id)) return;
    state->pending_calls.settle(id, {CallOutcome::Kind::Dropped, {}});
  }

  void send(const std::shared_ptr<Link>& link, std::string line) {
    link->out.push_back(std::move(line));
    if (link->out.size() == 1) write_next(link);
  }

  void write_next(const std::shared_ptr<Link>& link) {
    asio::async_write(link->socket, asio::buffer(link->out.front()),
                      [self = shared_from_this(), link](boost::system::error_code ec, std::size_t) {
                        if (ec) {
                          link->out.clear();
                          link->socket.close();  // the read side ends the link
                          return;
                        }
                        link->out.pop_front();
                        if (!link->out.empty()) self->write_next(link);
                      });
  }
};

std::unique_ptr<PageLinks> PageLinks::start(asio::io_context& io, int listen_fd, std::string token, McpState state) {
  auto impl = std::make_shared<Impl>(io, std::move(token), std::move(state));
  boost::system::error_code ec;
  impl->acceptor.assign(Stream(), listen_fd, ec);
  if (ec) {
    close(listen_fd);
    log::warn("[norla] page link: " + ec.message());
    return nullptr;
  }
  asio::co_spawn(impl->strand, impl->accept(), asio::detached);
  return std::unique_ptr<PageLinks>(new PageLinks(std::move(impl)));
}

PageLinks::~PageLinks() { stop(); }

bool PageLinks::ask(std::string_view event, const Json& payload) {
  if (impl_->count == 0) return false;
  std::string id;
  if (auto found = payload.find("callId"); found != payload.end() && found->is_string()) id = found->get<std::string>();
  std::string line = "{\"event\":" + Json(event).dump() +
                     ",\"payload\":" + payload.dump(-1, ' ', false, Json::error_handler_t::replace) +
                     ",\"command\":\"" + std::string(kCommand) + "\",\"idKey\":\"callId\"}\n";
  asio::post(impl_->strand, [impl = impl_, line = std::move(line), id = std::move(id)] {
    // The last page went meanwhile, as it may right after the call was sent.
    if (impl->links.empty()) {
      if (!id.empty()) impl->state->pending_calls.settle(id, {CallOutcome::Kind::Dropped, {}});
      return;
    }
    for (const auto& link : impl->links) {
      if (!id.empty()) link->waiting.insert(id);
      impl->send(link, line);
    }
  });
  return true;
}

void PageLinks::stop() {
  asio::post(impl_->strand, [impl = impl_] {
    if (impl->stopped) return;
    impl->stopped = true;
    boost::system::error_code ignored;
    impl->acceptor.close(ignored);
    for (const auto& link : impl->links) link->socket.close(ignored);
  });
}

std::size_t PageLinks::linked() const { return impl_->count; }

}  // namespace norla::mcp
