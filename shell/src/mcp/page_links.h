#pragma once

// clang-format off
#include <utility>  // before Boost: asio uses std::exchange without including it
#include <boost/asio/io_context.hpp>
// clang-format on
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/json.h"
#include "mcp/state.h"

// The server's end of the page link (platform/page_link.h). A relayed tool
// call goes from the server's thread straight to the page's, and its answer
// settles the waiting call back on the server's thread: the shell's main
// thread and WebKit's IPC threads stay out of the call's way.
namespace norla::mcp {

class PageLinks {
 public:
  // Takes over the listening socket and accepts pages on `io`. A page counts
  // once it sent `token` from a process of this user.
  static std::unique_ptr<PageLinks> start(boost::asio::io_context& io, int listen_fd, std::string token,
                                          McpState state);
  ~PageLinks();  // stops
  PageLinks(const PageLinks&) = delete;
  PageLinks& operator=(const PageLinks&) = delete;

  // Sends a tool-call event to every linked page; false, sending nothing,
  // when none is linked. Any thread.
  bool ask(std::string_view event, const Json& payload);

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
