#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "commands/command.h"

namespace norla::runtime {
class Runtime;
}

namespace norla::app {

using commands::Args;
using commands::ArgSpec;
using commands::ArgType;
using commands::Command;
using commands::CommandKind;
using commands::Invocation;
using commands::Reply;
using commands::Responder;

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
