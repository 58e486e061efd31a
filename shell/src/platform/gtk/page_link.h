#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/page_link.h"

typedef struct _WebKitWebContext WebKitWebContext;

namespace norla::platform::gtk {

// The shell's end of the page link: a socket in a private directory, and the
// web context told to load the extension that connects to it from every web
// process it starts.
class PageLinkHost {
 public:
  // None when the extension is not installed or the socket cannot be made;
  // asked events then take the long way. Before the context's first process.
  static std::unique_ptr<PageLinkHost> open(WebKitWebContext* context, const std::vector<std::string>& trusted_origins,
                                            std::string token);
  ~PageLinkHost();  // removes the socket and its directory
  PageLinkHost(const PageLinkHost&) = delete;
  PageLinkHost& operator=(const PageLinkHost&) = delete;

  // The listening socket, once.
  std::optional<PageLinkEndpoint> take();

 private:
  PageLinkHost() = default;
  std::string dir_;
  std::string socket_path_;
  PageLinkEndpoint endpoint_;
};

}  // namespace norla::platform::gtk
