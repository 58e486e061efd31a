#include "commands/command.h"

#include <cassert>

namespace norla::commands {

const Json& Args::json(std::string_view key) const {
  auto it = values_.find(key);
  assert(it != values_.end() && "argument was not declared by the command");
  return it->second;
}

std::vector<uint8_t>& Args::bytes(std::string_view key) {
  auto it = bytes_.find(key);
  assert(it != bytes_.end() && "byte argument was not declared by the command");
  return it->second;
}

}  // namespace norla::commands
