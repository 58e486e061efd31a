#include "mcp/state.h"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/utf8.h"

namespace norla::mcp {
namespace {

constexpr std::string_view kTokenAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::string_view kCallIdAlphabet = "_-0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

// Each symbol costs a system call when drawn on its own (tens of µs per call
// id), so the bytes are drawn at once. A byte maps uniformly onto an alphabet
// whose size divides 256; other bytes are refused and drawn again.
std::string random_text(std::string_view alphabet, std::size_t length) {
  if (sodium_init() < 0) std::abort();  // no secure generator: nothing safe to hand out
  const unsigned limit = 256 - 256 % alphabet.size();
  std::string out;
  out.reserve(length);
  unsigned char bytes[64];
  while (out.size() < length) {
    randombytes_buf(bytes, sizeof bytes);
    for (unsigned char b : bytes) {
      if (b >= limit) continue;
      out.push_back(alphabet[b % alphabet.size()]);
      if (out.size() == length) break;
    }
  }
  sodium_memzero(bytes, sizeof bytes);
  return out;
}

std::string system_error(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

// Creates the file readable and writable by the owner only from its first
// byte on, then moves it into place: an existing file's wider mode never applies.
Result<void> write_private_file(const std::filesystem::path& path, std::string_view content) {
  std::string temp = path.string() + ".XXXXXX";
  int fd = ::mkstemp(temp.data());  // mode 0600
  if (fd < 0) return make_error(system_error(errno));
  std::size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      ::unlink(temp.c_str());
      return make_error(system_error(err));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return make_error(system_error(err));
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return make_error(system_error(err));
  }
  return Ok{};
}

std::optional<std::string> read_text_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  std::string s = std::move(text).str();
  if (!valid_utf8(s)) return std::nullopt;
  return s;
}

std::string choose_token(const std::filesystem::path& app_data_dir, const EnvLookup& env,
                         const Diagnostic& diagnostic) {
  if (auto value = env("NORLA_MCP_TOKEN"); value && valid_utf8(*value)) {
    if (auto token = trim(*value); !token.empty()) return token;
  }
  const auto file = app_data_dir / "mcp_token";
  if (auto content = read_text_file(file)) {
    if (auto token = trim(*content); !token.empty()) return token;
  }
  std::string token = random_token();
  if (auto written = write_private_file(file, token); !written)
    diagnostic("failed to persist MCP token: " + written.error().message);
  return token;
}

std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "a boolean";
    case Json::value_t::string:
      return "a string";
    case Json::value_t::array:
      return "an array";
    case Json::value_t::object:
      return "an object";
    default:
      return "a number";
  }
}

// Checks one definition against the MCP tool shape; the entry is kept as given.
Result<void> check_tool(const Json& tool) {
  if (!tool.is_object()) return make_error("invalid type: " + describe(tool) + ", expected a tool definition object");
  auto name = tool.find("name");
  if (name == tool.end()) return make_error("missing field `name`");
  if (!name->is_string()) return make_error("`name`: invalid type: " + describe(*name) + ", expected a string");
  auto schema = tool.find("inputSchema");
  if (schema == tool.end()) return make_error("missing field `inputSchema`");
  if (!schema->is_object())
    return make_error("`inputSchema`: invalid type: " + describe(*schema) + ", expected an object");
  for (const char* key : {"title", "description"}) {
    auto it = tool.find(key);
    if (it != tool.end() && !it->is_null() && !it->is_string())
      return make_error(std::string("`") + key + "`: invalid type: " + describe(*it) + ", expected a string");
  }
  for (const char* key : {"outputSchema", "annotations", "_meta"}) {
    auto it = tool.find(key);
    if (it != tool.end() && !it->is_null() && !it->is_object())
      return make_error(std::string("`") + key + "`: invalid type: " + describe(*it) + ", expected an object");
  }
  if (auto it = tool.find("icons"); it != tool.end() && !it->is_null() && !it->is_array())
    return make_error("`icons`: invalid type: " + describe(*it) + ", expected an array");
  return Ok{};
}

}  // namespace

Result<std::size_t> ToolRegistry::replace(const Json& tools) {
  if (!tools.is_array()) return make_error("invalid tool schema: expected an array of tool definitions");
  std::vector<Json> next;
  next.reserve(tools.size());
  for (std::size_t i = 0; i < tools.size(); ++i) {
    if (auto checked = check_tool(tools[i]); !checked)
      return make_error("invalid tool schema: tool " + std::to_string(i) + ": " + checked.error().message);
    next.push_back(tools[i]);
  }
  std::unique_lock lock(mutex_);
  tools_ = std::move(next);
  return tools_.size();
}

std::vector<Json> ToolRegistry::list() const {
  std::shared_lock lock(mutex_);
  return tools_;
}

bool ToolRegistry::empty() const {
  std::shared_lock lock(mutex_);
  return tools_.empty();
}

bool ToolRegistry::rejects(std::string_view name) const {
  std::shared_lock lock(mutex_);
  if (tools_.empty()) return false;
  for (const auto& tool : tools_)
    if (tool["name"].get_ref<const std::string&>() == name) return false;
  return true;
}

std::optional<Json> ToolRegistry::get(std::string_view name) const {
  std::shared_lock lock(mutex_);
  for (const auto& tool : tools_)
    if (tool["name"].get_ref<const std::string&>() == name) return tool;
  return std::nullopt;
}

void PendingCalls::insert(const std::string& id, std::shared_ptr<AnswerChannel> channel) {
  std::shared_ptr<AnswerChannel> replaced;
  {
    std::lock_guard lock(mutex_);
    auto& slot = calls_[id];
    replaced = std::move(slot);
    slot = std::move(channel);
  }
  if (replaced) replaced->deliver({CallOutcome::Kind::Dropped, {}});
}

bool PendingCalls::settle(const std::string& id, CallOutcome outcome) {
  std::shared_ptr<AnswerChannel> channel;
  {
    std::lock_guard lock(mutex_);
    auto it = calls_.find(id);
    if (it == calls_.end()) return false;
    channel = std::move(it->second);
    calls_.erase(it);
  }
  channel->deliver(std::move(outcome));
  return true;
}

void PendingCalls::remove(const std::string& id, const AnswerChannel* channel) {
  std::lock_guard lock(mutex_);
  auto it = calls_.find(id);
  if (it != calls_.end() && it->second.get() == channel) calls_.erase(it);
}

void PendingCalls::drop_all() {
  std::map<std::string, std::shared_ptr<AnswerChannel>, std::less<>> calls;
  {
    std::lock_guard lock(mutex_);
    calls.swap(calls_);
  }
  for (auto& [id, channel] : calls) channel->deliver({CallOutcome::Kind::Dropped, {}});
}

std::size_t PendingCalls::size() const {
  std::lock_guard lock(mutex_);
  return calls_.size();
}

std::string endpoint_url(uint16_t port) { return "http://127.0.0.1:" + std::to_string(port) + "/mcp"; }

Json mcp_info(const McpShared& shared) {
  Json info = Json::object();
  info["running"] = shared.running.load(std::memory_order_seq_cst);
  info["port"] = shared.port;
  info["url"] = endpoint_url(shared.port);
  info["token"] = shared.token;
  return info;
}

std::string trim(std::string_view text) {
  constexpr std::string_view ws = " \t\n\r\f\v";
  auto begin = text.find_first_not_of(ws);
  if (begin == std::string_view::npos) return {};
  auto end = text.find_last_not_of(ws);
  return std::string(text.substr(begin, end - begin + 1));
}

std::optional<uint16_t> parse_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<uint16_t>(value);
}

uint16_t choose_port(std::string_view identifier, const std::optional<std::string>& override_text) {
  uint16_t port = identifier.size() >= 5 && identifier.ends_with(".beta") ? kBetaPort : kDefaultPort;
  if (override_text && valid_utf8(*override_text))
    if (auto parsed = parse_port(*override_text)) port = *parsed;
  return port;
}

McpState init(const std::filesystem::path& app_data_dir, std::string_view identifier, const EnvLookup& env,
              const Diagnostic& diagnostic) {
  auto shared = std::make_shared<McpShared>();
  shared->port = choose_port(identifier, env("NORLA_MCP_PORT"));
  shared->token = choose_token(app_data_dir, env, diagnostic);
  return shared;
}

std::string random_token() { return random_text(kTokenAlphabet, 32); }
std::string random_call_id() { return random_text(kCallIdAlphabet, 21); }
// Visible ASCII only, as the transport requires; 32 symbols of 6 bits each.
std::string random_session_id() { return random_text(kCallIdAlphabet, 32); }

}  // namespace norla::mcp
