#pragma once

#include <string>

// A direct line between the shell and the process that runs its pages, for
// events the page answers (see Shell::emit_answered). Through WebKit each such
// event crosses the shell's main thread and two IPC threads each way; on the
// line it goes from the caller's thread straight to the page's thread.
//
// Each message is one line of JSON (JSON texts hold no raw line feed):
//   page -> shell, first:  {"token": <the endpoint's token>}
//   shell -> page:         {"event": e, "payload": p, "command": c, "idKey": k}
//   page -> shell:         the answering command's request text,
//                          {"cmd": c, "args": {...}}, as the bridge makes it,
//                          or {"dropped": [ids]}: no page of that process
//                          will answer them (none listens, or the page went)
// Each linked process answers or drops every event it was sent.
namespace norla::platform {

struct PageLinkEndpoint {
  int listen_fd = -1;  // a listening Unix stream socket; its taker closes it
  std::string token;   // what a page's process must send first
};

}  // namespace norla::platform
