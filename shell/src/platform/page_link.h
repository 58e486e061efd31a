#pragma once

#include <cstddef>
#include <string>

// A direct line between the shell and the process that runs its pages, for
// events the page answers (see Shell::emit_answered). Through WebKit each such
// event crosses the shell's main thread and two IPC threads each way; on the
// line it goes from the caller's thread straight to the page's thread.
//
// Each message is one line of JSON (JSON texts hold no raw line feed):
//   page -> shell, first:  {"token": <the endpoint's token>}
//   shell -> page:         {"event": e, "payload": p, "command": c, "idKey": k,
//                           "expires": m}: m, when present, is the
//                          CLOCK_MONOTONIC millisecond after which the shell
//                          no longer waits; the page's process then never
//                          starts it
//   shell -> page:         {"cancel": [ids]}: the shell ended these calls;
//                          one not yet handed to the page is never started
//   page -> shell:         the answering command's request text,
//                          {"cmd": c, "args": {...}}, as the bridge makes it,
//                          or {"dropped": [ids]}: no page of that process
//                          will answer them (none listens, or the page went)
// Each linked process answers or drops every event it was sent and not told
// to cancel. It never blocks its page's thread on a write to the shell.
namespace norla::platform {

// The longest answering line a page may send. A longer answer is replaced,
// on the page's side, by a failed answer with answer_too_large's text; the
// shell cuts off a link that sends a longer line all the same.
inline constexpr std::size_t kMaxAnswerBytes = 32 * 1024 * 1024;

inline std::string answer_too_large(std::size_t bytes) {
  return "answer too large: the tool's answer (" + std::to_string(bytes) + " bytes) is more than the " +
         std::to_string(kMaxAnswerBytes / (1024 * 1024)) + " MiB an agent can be sent; ask for less at a time";
}

struct PageLinkEndpoint {
  int listen_fd = -1;  // a listening Unix stream socket; its taker closes it
  std::string token;   // what a page's process must send first
};

}  // namespace norla::platform
