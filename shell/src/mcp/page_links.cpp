#include "mcp/page_links.h"

#include <malloc.h>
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
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "base/log.h"
#include "mcp/jsonrpc.h"
#include "platform/page_link.h"

namespace norla::mcp {

namespace asio = boost::asio;
using Stream = asio::local::stream_protocol;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kMaxTokenLine = 1024;
// An answering line: the answer and its request's frame.
constexpr std::size_t kMaxLine = platform::kMaxAnswerBytes + 64 * 1024;
constexpr std::string_view kCommand = "mcp_tool_result";
// A process of this user that connects and says nothing is dropped after
// this, and only a few such may wait at once (the newest push out the oldest).
constexpr auto kTokenDeadline = std::chrono::seconds(5);
constexpr std::size_t kMaxWaiting = 8;
// What one page's process may be behind on; a call that does not fit fails at
// once instead of growing the shell without bound.
constexpr std::size_t kMaxQueuedBytes = 64 * 1024 * 1024;
constexpr const char* kBehind =
    "the Norla window is not taking agent calls (it has too many waiting); make sure it is responding, then retry";

struct Line {
  std::string text;
  std::string call;  // empty for a line that is no call
};

struct Link {
  explicit Link(Stream::socket s) : socket(std::move(s)), deadline(socket.get_executor()) {}
  Stream::socket socket;
  asio::steady_timer deadline;  // for the token
  bool linked = false;
  std::list<std::shared_ptr<Link>>::iterator place;  // among those waiting to send the token
  std::deque<Line> out;                              // lines to write, the first being written while `writing`
  bool writing = false;
  std::size_t queued = 0;                      // bytes in `out`
  std::set<std::string, std::less<>> waiting;  // call ids asked here, not yet answered
};

bool same_user(Stream::socket& socket) {
  ucred peer{};
  socklen_t size = sizeof peer;
  return getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == getuid();
}

int64_t monotonic_ms(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace

struct PageLinks::Impl : std::enable_shared_from_this<PageLinks::Impl> {
  Impl(asio::io_context& io, std::string token, McpState state, Clock::duration call_timeout)
      : strand(asio::make_strand(io)),
        acceptor(strand),
        token(std::move(token)),
        state(std::move(state)),
        call_timeout(call_timeout) {}

  asio::strand<asio::io_context::executor_type> strand;
  Stream::acceptor acceptor;
  std::string token;
  McpState state;
  Clock::duration call_timeout;
  // On the strand only.
  std::vector<std::shared_ptr<Link>> links;
  std::list<std::shared_ptr<Link>> unlinked;  // connected, no token yet, oldest first
  bool stopped = false;
  std::size_t refused = 0;  // since the last report
  Clock::time_point last_report{};
  // Any thread.
  std::atomic<std::size_t> count{0};
  std::atomic<std::size_t> queued_total{0};
  // Calls asked and not yet ended, and whether a line of each was written.
  mutable std::mutex calls_mutex;
  std::map<std::string, bool, std::less<>> calls;

  asio::awaitable<void> accept() {
    auto self = shared_from_this();
    asio::steady_timer backoff(strand);
    auto pause = std::chrono::milliseconds(50);
    for (;;) {
      boost::system::error_code ec;
      co_await acceptor.async_wait(Stream::acceptor::wait_read, asio::redirect_error(asio::use_awaitable, ec));
      if (stopped || ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
      // Close-on-exec from the first instant: no process the shell starts
      // may inherit a page's line.
      int fd = ec ? -1 : ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        int err = ec ? ec.value() : errno;
        if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == ECONNABORTED) continue;
        // Out of descriptors or memory: retrying at once would spin. Wait,
        // longer each time, and say so once.
        if (pause == std::chrono::milliseconds(50))
          log::warn("[norla] page link: accept failed: " + std::string(std::strerror(err)) + "; waiting");
        backoff.expires_after(pause);
        co_await backoff.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        pause = std::min<std::chrono::milliseconds>(pause * 2, std::chrono::seconds(2));
        continue;
      }
      pause = std::chrono::milliseconds(50);
      Stream::socket socket(strand);
      socket.assign(Stream(), fd, ec);
      if (ec) {
        ::close(fd);
        continue;
      }
      auto link = std::make_shared<Link>(std::move(socket));
      if (unlinked.size() >= kMaxWaiting) {
        auto oldest = unlinked.front();
        drop_unlinked(oldest);
      }
      link->place = unlinked.insert(unlinked.end(), link);
      link->deadline.expires_after(kTokenDeadline);
      link->deadline.async_wait([link](boost::system::error_code e) {
        if (!e && !link->linked) {
          boost::system::error_code ignored;
          link->socket.close(ignored);
        }
      });
      asio::co_spawn(strand, serve(link), asio::detached);
    }
  }

  void drop_unlinked(const std::shared_ptr<Link>& link) {
    if (link->place != unlinked.end()) unlinked.erase(link->place);
    link->place = unlinked.end();
    boost::system::error_code ignored;
    link->socket.close(ignored);
    link->deadline.cancel();
  }

  // A refusal is no news worth a line each: a flood of them is told in one
  // line a minute at most.
  void note_refused(std::string_view why) {
    ++refused;
    auto now = Clock::now();
    if (now - last_report < std::chrono::minutes(1)) return;
    last_report = now;
    log::warn("[norla] page link: refused " + std::to_string(refused) + " connection(s): " + std::string(why));
    refused = 0;
  }

  asio::awaitable<void> serve(std::shared_ptr<Link> link) {
    auto self = shared_from_this();
    std::string input;
    boost::system::error_code ec;
    bool ok = same_user(link->socket);
    std::size_t n = 0;
    if (ok) {
      n = co_await asio::async_read_until(link->socket, asio::dynamic_buffer(input, kMaxTokenLine), '\n',
                                          asio::redirect_error(asio::use_awaitable, ec));
      ok = !ec && opens_with_token(std::string_view(input).substr(0, n - 1));
    }
    link->deadline.cancel();
    if (link->place != unlinked.end()) unlinked.erase(link->place);
    link->place = unlinked.end();
    if (!ok || stopped) {
      if (!stopped) note_refused("not a page of this app (another user, no token, or too slow)");
      boost::system::error_code ignored;
      link->socket.close(ignored);
      co_return;
    }
    input.erase(0, n);
    link->linked = true;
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
    boost::system::error_code ignored;
    link->socket.close(ignored);
    forget_queue(*link);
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

  void on_line(Link& link, std::string_view text) {
    PageLine line = read_page_line(text);
    switch (line.kind) {
      case PageLine::Kind::Dropped:
        for (const auto& id : line.dropped)
          if (link.waiting.contains(id)) release(link, id);
        return;
      case PageLine::Kind::Answer: {
        // A process settles only what it was sent: another page's call, or
        // one already ended, is nobody's answer from here.
        if (link.waiting.erase(line.call) == 0) return;
        end_call(line.call);
        using Kind = CallOutcome::Kind;
        state->pending_calls.settle(line.call, {line.ok ? Kind::Succeeded : Kind::Failed, std::move(line.payload)});
        return;
      }
      case PageLine::Kind::Invalid:
        break;
    }
    log::warn("[norla] page link: ignored a line that is no answer");
  }

  // The call will not be answered here; it ends as dropped unless another page may still answer it.
  void release(Link& link, const std::string& id) {
    link.waiting.erase(id);
    for (const auto& other : links)
      if (other->waiting.contains(id)) return;
    end_call(id);
    state->pending_calls.settle(id, {CallOutcome::Kind::Dropped, {}});
  }

  void end_call(const std::string& id) {
    std::lock_guard lock(calls_mutex);
    calls.erase(id);
  }

  bool live(const std::string& id) const {
    std::lock_guard lock(calls_mutex);
    return calls.contains(id);
  }

  // Queues a line unless the link is too far behind.
  bool send(const std::shared_ptr<Link>& link, Line line) {
    if (!line.call.empty() && link->queued + line.text.size() > kMaxQueuedBytes) return false;
    link->queued += line.text.size();
    queued_total += line.text.size();
    link->out.push_back(std::move(line));
    if (!link->writing) write_next(link);
    return true;
  }

  void pop_front(Link& link) {
    link.queued -= link.out.front().text.size();
    queued_total -= link.out.front().text.size();
    link.out.pop_front();
  }

  void write_next(const std::shared_ptr<Link>& link) {
    link->writing = false;
    // A call that ended while its line waited is never written.
    while (!link->out.empty() && !link->out.front().call.empty()) {
      std::lock_guard lock(calls_mutex);
      auto it = calls.find(link->out.front().call);
      if (it != calls.end()) {
        it->second = true;  // written: the page may start it from now on
        break;
      }
      pop_front(*link);
    }
    if (link->out.empty()) return;
    link->writing = true;
    asio::async_write(link->socket, asio::buffer(link->out.front().text),
                      [self = shared_from_this(), link](boost::system::error_code ec, std::size_t) {
                        if (ec) {
                          self->forget_queue(*link);
                          boost::system::error_code ignored;
                          link->socket.close(ignored);  // the read side ends the link
                          return;
                        }
                        self->pop_front(*link);
                        self->write_next(link);
                      });
  }

  void forget_queue(Link& link) {
    queued_total -= link.queued;
    link.queued = 0;
    link.out.clear();
    link.writing = false;
  }

  // Drops a withdrawn call's lines that wait, tells the pages that may have
  // it, and gives the freed memory back.
  void purge(const std::string& id, bool written) {
    std::size_t freed = 0;
    for (const auto& link : links) {
      link->waiting.erase(id);
      auto& out = link->out;
      for (auto it = out.begin() + (link->writing ? 1 : 0); it != out.end();) {
        if (it->call != id) {
          ++it;
          continue;
        }
        freed += it->text.size();
        link->queued -= it->text.size();
        queued_total -= it->text.size();
        it = out.erase(it);
      }
    }
    if (written) {
      std::string line = "{\"cancel\":[" + Json(id).dump() + "]}\n";
      for (const auto& link : links) send(link, {line, {}});
    }
    // Long lines come from the heap's arenas, which keep them otherwise.
    if (freed >= 1024 * 1024) malloc_trim(0);
  }
};

PageLine read_page_line(std::string_view text) {
  PageLine line;
  if (!jsonrpc::nesting_within(text, 64)) return line;
  Json message = Json::parse(text, nullptr, false);
  if (!message.is_object()) return line;
  if (auto dropped = message.find("dropped"); dropped != message.end() && dropped->is_array()) {
    line.kind = PageLine::Kind::Dropped;
    for (const auto& id : *dropped)
      if (id.is_string()) line.dropped.push_back(id.get<std::string>());
    return line;
  }
  auto cmd = message.find("cmd");
  auto args = message.find("args");
  if (cmd == message.end() || *cmd != kCommand || args == message.end() || !args->is_object()) return line;
  auto id = args->find("callId");
  auto ok = args->find("ok");
  auto payload = args->find("payload");
  if (id == args->end() || !id->is_string() || ok == args->end() || !ok->is_boolean() || payload == args->end() ||
      !payload->is_string())
    return line;
  line.kind = PageLine::Kind::Answer;
  line.call = id->get<std::string>();
  line.ok = ok->get<bool>();
  line.payload = std::move(payload->get_ref<std::string&>());
  return line;
}

std::unique_ptr<PageLinks> PageLinks::start(asio::io_context& io, int listen_fd, std::string token, McpState state,
                                            std::chrono::steady_clock::duration call_timeout) {
  auto impl = std::make_shared<Impl>(io, std::move(token), std::move(state), call_timeout);
  boost::system::error_code ec;
  impl->acceptor.assign(Stream(), listen_fd, ec);
  if (!ec) impl->acceptor.non_blocking(true, ec);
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
                     ",\"command\":\"" + std::string(kCommand) + "\",\"idKey\":\"callId\",\"expires\":" +
                     std::to_string(monotonic_ms(Clock::now() + impl_->call_timeout)) + "}\n";
  if (!id.empty()) {
    std::lock_guard lock(impl_->calls_mutex);
    impl_->calls.emplace(id, false);
  }
  asio::post(impl_->strand, [impl = impl_, line = std::move(line), id = std::move(id)]() mutable {
    if (!id.empty() && !impl->live(id)) return;  // withdrawn before it was queued
    // The last page went meanwhile, as it may right after the call was sent.
    if (impl->links.empty()) {
      if (!id.empty()) {
        impl->end_call(id);
        impl->state->pending_calls.settle(id, {CallOutcome::Kind::Dropped, {}});
      }
      return;
    }
    bool taken = false;
    for (const auto& link : impl->links) {
      if (!impl->send(link, {line, id})) continue;
      if (!id.empty()) link->waiting.insert(id);
      taken = true;
    }
    if (!taken && !id.empty()) {
      impl->end_call(id);
      impl->state->pending_calls.settle(id, {CallOutcome::Kind::Failed, kBehind});
    }
  });
  return true;
}

bool PageLinks::withdraw(const std::string& call_id) {
  bool written;
  {
    std::lock_guard lock(impl_->calls_mutex);
    auto it = impl_->calls.find(call_id);
    if (it == impl_->calls.end()) return true;  // answered or dropped meanwhile: it may have run
    written = it->second;
    impl_->calls.erase(it);
  }
  asio::post(impl_->strand, [impl = impl_, call_id, written] { impl->purge(call_id, written); });
  return written;
}

void PageLinks::stop() {
  asio::post(impl_->strand, [impl = impl_] {
    if (impl->stopped) return;
    impl->stopped = true;
    boost::system::error_code ignored;
    impl->acceptor.close(ignored);
    for (const auto& link : impl->links) link->socket.close(ignored);
    for (auto waiting = impl->unlinked; const auto& link : waiting) impl->drop_unlinked(link);
  });
}

std::size_t PageLinks::linked() const { return impl_->count; }
std::size_t PageLinks::queued_bytes() const { return impl_->queued_total; }

}  // namespace norla::mcp
