#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "platform/platform.h"

// The vocabulary of native commands: what a feature module declares and what
// its bodies receive. The dispatcher and the table live in app/.
namespace norla::commands {

enum class ArgType { Text, Boolean, Number, Array, Object, Bytes };

struct ArgSpec {
  std::string key;
  ArgType type;
};

// A command's arguments after extraction: every declared key is present with
// its declared JSON type. Byte arrays are kept apart, already decoded.
class Args {
 public:
  const Json& json(std::string_view key) const;
  const std::string& text(std::string_view key) const { return json(key).get_ref<const std::string&>(); }
  bool boolean(std::string_view key) const { return json(key).get<bool>(); }
  double number(std::string_view key) const { return json(key).get<double>(); }
  std::vector<uint8_t>& bytes(std::string_view key);

  // Filled by argument extraction.
  void set(std::string key, Json value) { values_[std::move(key)] = std::move(value); }
  void set_bytes(std::string key, std::vector<uint8_t> value) { bytes_[std::move(key)] = std::move(value); }

 private:
  std::map<std::string, Json, std::less<>> values_;
  std::map<std::string, std::vector<uint8_t>, std::less<>> bytes_;
};

using Reply = Result<Json>;

// Answers one invocation. Callable once, from any thread: the platform side
// carries the answer back to the main thread.
using Responder = std::function<void(Reply)>;

// What the shell hands a command besides its arguments.
struct Invocation {
  platform::Shell* shell = nullptr;
  // The calling window: reachable on the main thread (sync commands) or by
  // posting to it; gone once the window closed.
  platform::WindowRef window;
};

enum class CommandKind {
  Sync,           // on the main thread, inside the handler
  Async,          // on the runtime's io threads
  AsyncBlocking,  // on the runtime's blocking pool
  AsyncSerial,    // on the blocking pool, one at a time in arrival order
};

struct Command {
  std::string name;
  std::vector<ArgSpec> args;
  CommandKind kind = CommandKind::Sync;
  std::function<Reply(Args&, const Invocation&)> body;
};

}  // namespace norla::commands
