#pragma once

#include <string>
#include <string_view>

#include "mcp/state.h"

// JSON-RPC 2.0 framing as MCP uses it: one message per HTTP body.
namespace norla::mcp::jsonrpc {

inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;
inline constexpr int kSessionNotFound = -32001;  // server-defined range
// The stateless revision's own errors.
inline constexpr int kHeaderMismatch = -32020;
inline constexpr int kUnsupportedProtocolVersion = -32022;

enum class Kind { Request, Notification, Response, Invalid };

inline Json result(const Json& id, Json value) {
  Json out = Json::object();
  out["jsonrpc"] = "2.0";
  out["id"] = id;
  out["result"] = std::move(value);
  return out;
}

inline Json error(const Json& id, int code, std::string message) {
  Json out = Json::object();
  out["jsonrpc"] = "2.0";
  out["id"] = id;
  out["error"] = Json::object();
  out["error"]["code"] = code;
  out["error"]["message"] = std::move(message);
  return out;
}

inline bool valid_id(const Json& id) { return id.is_string() || id.is_number_integer() || id.is_number_unsigned(); }

inline Kind classify(const Json& m) {
  if (!m.is_object()) return Kind::Invalid;
  auto version = m.find("jsonrpc");
  if (version == m.end() || *version != "2.0") return Kind::Invalid;
  auto id = m.find("id");
  if (auto method = m.find("method"); method != m.end()) {
    if (!method->is_string()) return Kind::Invalid;
    if (auto params = m.find("params"); params != m.end() && !params->is_object() && !params->is_array())
      return Kind::Invalid;
    if (id == m.end()) return Kind::Notification;
    return valid_id(*id) ? Kind::Request : Kind::Invalid;
  }
  bool has_result = m.contains("result"), has_error = m.contains("error");
  if (id != m.end() && has_result != has_error) return Kind::Response;
  return Kind::Invalid;
}

// Whether a JSON text nests no deeper than `limit`, checked before parsing:
// every later walk of the tree (copying, destroying) recurses once per level.
inline bool nesting_within(std::string_view body, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false, escaped = false;
  for (char c : body) {
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

}  // namespace norla::mcp::jsonrpc
