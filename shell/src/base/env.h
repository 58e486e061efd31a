#pragma once

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>

namespace norla {

using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

inline std::optional<std::string> process_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

// Unset, empty, "0", "false", "no" and "off" (any case) are false; anything else is true.
inline bool env_flag(const std::optional<std::string>& value) {
  if (!value) return false;
  std::string v;
  for (char c : *value)
    if (c != ' ' && c != '\t') v += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return !(v.empty() || v == "0" || v == "false" || v == "no" || v == "off");
}

}  // namespace norla
