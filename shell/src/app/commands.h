#pragma once

#include <cassert>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/platform.h"

namespace norla::runtime {
class Runtime;
}

namespace norla::app {

using Json = nlohmann::ordered_json;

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

 private:
  friend class CommandHandler;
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
  platform::Window* window = nullptr;
};

enum class CommandKind {
  Sync,           // on the main thread, inside the handler
  Async,          // on the runtime's io threads
  AsyncBlocking,  // on the runtime's blocking pool
};

struct Command {
  std::string name;
  std::vector<ArgSpec> args;
  CommandKind kind = CommandKind::Sync;
  std::function<Reply(Args&, const Invocation&)> body;
};

// One request from the page, as the bridge sends it: {"cmd": name, "args": {...}}.
struct Request {
  std::string name;
  Json args = Json::object();
  // Top-level arguments that were byte arrays, decoded while parsing.
  std::map<std::string, std::vector<uint8_t>, std::less<>> bytes;
};

// The one dispatcher of every native command.
class CommandHandler {
 public:
  explicit CommandHandler(runtime::Runtime& runtime) : runtime_(runtime) {}

  void add(Command command);
  bool contains(std::string_view name) const { return commands_.find(name) != commands_.end(); }

  // Parses the bridge's request text. Arguments declared as bytes by the named
  // command are decoded straight into buffers, never into a JSON tree.
  Result<Request> parse(std::string_view text) const;

  // Dispatches on the exact, case-sensitive name. Returns false, and leaves the
  // responder untouched, for a name it does not know.
  bool handle(Request request, const Invocation& invocation, Responder respond);

  // The text answered for a name no one handles.
  static std::string not_found(std::string_view name);

 private:
  Result<Args> extract(const Command& command, Request& request) const;

  runtime::Runtime& runtime_;
  std::map<std::string, std::shared_ptr<const Command>, std::less<>> commands_;
};

}  // namespace norla::app
