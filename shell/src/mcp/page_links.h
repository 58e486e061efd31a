#pragma once

// clang-format off
#include <utility>  // before Boost: asio uses std::exchange without including it
#include <boost/asio/io_context.hpp>
// clang-format on
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "mcp/state.h"

// The server's end of the page link (platform/page_link.h). A relayed tool
// call goes from the server's thread straight to the page's, and its answer
// settles the waiting call back on the server's thread: the shell's main
// thread and WebKit's IPC threads stay out of the call's way.
namespace norla::mcp {

// One line a page's process sent, read (platform/page_link.h).
struct PageLine {
  enum class Kind { Answer, Dropped, Invalid };
  Kind kind = Kind::Invalid;
  std::string call;  // Answer: the call it answers
  bool ok = false;
  std::string payload;
  std::vector<std::string> dropped;  // Dropped: the calls it will not answer
};
PageLine read_page_line(std::string_view line);

class PageLinks {
 public:
  // Takes over the listening socket and accepts pages on `io`. A page counts
  // once it sent `token` from a process of this user. A call it is sent
  // expires after `call_timeout`: a page's process that takes it later never
  // starts it.
  static std::unique_ptr<PageLinks> start(boost::asio::io_context& io, int listen_fd, std::string token, McpState state,
                                          std::chrono::steady_clock::duration call_timeout = std::chrono::seconds(60));
  ~PageLinks();  // stops
  PageLinks(const PageLinks&) = delete;
  PageLinks& operator=(const PageLinks&) = delete;

  // Sends a tool-call event to every linked page; false, sending nothing,
  // when none is linked. Any thread.
  bool ask(std::string_view event, const Json& payload);

  // The call ended here (timed out or cancelled): its lines not yet written
  // are dropped, and a page that may have it is told not to start it. True
  // when a page may have received it (its outcome cannot be known here).
  bool withdraw(const std::string& call_id);

  // Bytes waiting to be written to pages (tests).
  std::size_t queued_bytes() const;

  // Closes the listener and the links; calls still out on them end as dropped.
  void stop();

  // Pages linked now (tests).
  std::size_t linked() const;

  struct Impl;

 private:
  explicit PageLinks(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace norla::mcp
