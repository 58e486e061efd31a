#include "mcp/transport.h"

#include <sodium.h>

#include <algorithm>

#include "mcp/jsonrpc.h"

namespace norla::mcp {
namespace {

namespace asio = boost::asio;

// Deeper bodies are refused before parsing: every later walk of the tree
// (copying, serialising for the event) recurses once per level.
constexpr std::size_t kMaxNesting = 128;

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim_view(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::optional<std::string_view> find_header(const std::vector<std::pair<std::string, std::string>>& headers,
                                            std::string_view name) {
  for (const auto& [key, value] : headers)
    if (iequals(key, name)) return std::string_view(value);
  return std::nullopt;
}

bool digits(std::string_view s) {
  return !s.empty() && s.size() <= 5 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

HttpResponse plain(unsigned status, std::string text) {
  return {status, {{"Content-Type", "text/plain; charset=utf-8"}}, std::move(text)};
}

std::string serialise(const Json& message) { return message.dump(-1, ' ', false, Json::error_handler_t::replace); }

// A JSON-RPC error that belongs to no request (the HTTP status says the rest).
HttpResponse rpc_failure(unsigned status, int code, std::string message, const Json& id = nullptr) {
  return {status, {{"Content-Type", "application/json"}}, serialise(jsonrpc::error(id, code, std::move(message)))};
}

HttpResponse answer(AnswerForm form, const Json& message) {
  if (form == AnswerForm::Json) return {200, {{"Content-Type", "application/json"}}, serialise(message)};
  return {200,
          {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"}},
          "event: message\ndata: " + serialise(message) + "\n\n"};
}

// The client's Accept decides the form; JSON when it takes both.
std::optional<AnswerForm> choose_answer(std::optional<std::string_view> accept) {
  if (!accept) return AnswerForm::Json;
  bool json = false, events = false;
  std::string_view rest = *accept;
  while (!rest.empty()) {
    auto comma = rest.find(',');
    std::string_view range = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    range = trim_view(range.substr(0, range.find(';')));
    if (iequals(range, "*/*")) json = events = true;
    if (iequals(range, "application/json") || iequals(range, "application/*")) json = true;
    if (iequals(range, "text/event-stream") || iequals(range, "text/*")) events = true;
  }
  if (json) return AnswerForm::Json;
  if (events) return AnswerForm::EventStream;
  return std::nullopt;
}

bool json_content(std::optional<std::string_view> type) {
  if (!type) return false;
  return iequals(trim_view(type->substr(0, type->find(';'))), "application/json");
}

template <std::size_t N>
bool listed(const char* const (&versions)[N], std::string_view version) {
  return std::any_of(std::begin(versions), std::end(versions), [&](const char* v) { return version == v; });
}

bool supported_version(std::string_view version) { return listed(kLegacyVersions, version); }

// Whether a request that is no `initialize` speaks the stateless revision: it
// says so in its `_meta`, it uses the revision's own method, or it comes
// without a session under a version header that no handshake gave.
bool modern_request(const Json& message, const HttpRequest& request) {
  if (message["method"] == "server/discover") return true;
  if (auto params = message.find("params"); params != message.end() && params->is_object()) {
    auto meta = params->find("_meta");
    if (meta != params->end() && meta->is_object() && meta->contains(kMetaVersion)) return true;
  }
  auto version = request.header("MCP-Protocol-Version");
  return version && !request.header("Mcp-Session-Id") && !supported_version(trim_view(*version));
}

// A header value in the revision's base64 form, =?base64?…?=, decoded; other values as they are.
std::optional<std::string> header_text(std::string_view value) {
  constexpr std::string_view open = "=?base64?", close = "?=";
  if (!(value.size() >= open.size() + close.size() && value.starts_with(open) && value.ends_with(close)))
    return std::string(value);
  std::string_view encoded = value.substr(open.size(), value.size() - open.size() - close.size());
  std::string out(encoded.size(), '\0');
  std::size_t length = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), encoded.data(), encoded.size(),
                        nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  out.resize(length);
  return out;
}

// The revision's headers mirror the body; one that is missing or says
// otherwise is refused, so that nothing routing on it is misled.
std::optional<std::string> header_mismatch(const HttpRequest& request, const Json& message,
                                           const std::string& version) {
  auto protocol = request.header("MCP-Protocol-Version");
  if (!protocol) return "the MCP-Protocol-Version header is missing";
  if (trim_view(*protocol) != version)
    return "MCP-Protocol-Version header value '" + std::string(*protocol) + "' does not match body value '" + version +
           "'";
  const auto& method = message["method"].get_ref<const std::string&>();
  auto method_header = request.header("Mcp-Method");
  if (!method_header) return "the Mcp-Method header is missing";
  if (*method_header != method)
    return "Mcp-Method header value '" + std::string(*method_header) + "' does not match body value '" + method + "'";
  if (method != "tools/call") return std::nullopt;
  const Json& params = message["params"];
  auto name = params.find("name");
  if (name == params.end() || !name->is_string()) return std::nullopt;  // the call itself is refused later
  auto name_header = request.header("Mcp-Name");
  if (!name_header) return "the Mcp-Name header is missing";
  auto decoded = header_text(*name_header);
  if (!decoded) return "the Mcp-Name header is not valid base64";
  if (*decoded != name->get_ref<const std::string&>())
    return "Mcp-Name header value '" + std::string(*name_header) + "' does not match body value '" +
           name->get<std::string>() + "'";
  return std::nullopt;
}

bool mcp_path(std::string_view target) {
  std::string_view path = target.substr(0, target.find_first_of("?#"));
  return path == "/mcp" || path.starts_with("/mcp/");
}

// Ends a session's request on every path out of the coroutine.
class SessionUse {
 public:
  SessionUse(Sessions& sessions, std::string id) : sessions_(sessions), id_(std::move(id)) {}
  ~SessionUse() { sessions_.end(id_); }
  SessionUse(const SessionUse&) = delete;
  SessionUse& operator=(const SessionUse&) = delete;

 private:
  Sessions& sessions_;
  std::string id_;
};

}  // namespace

std::optional<std::string_view> HttpRequest::header(std::string_view name) const { return find_header(headers, name); }
std::optional<std::string_view> HttpResponse::header(std::string_view name) const { return find_header(headers, name); }

bool authorized(std::string_view value, std::string_view expected) {
  for (unsigned char c : value)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  // The length of the expected value is no secret (the token's length is
  // fixed); its content is compared in constant time. The scheme's name is
  // case-insensitive (RFC 9110); the token after one space is exact.
  if (value.size() != expected.size()) return false;
  const auto space = expected.find(' ');
  if (space == std::string_view::npos || !iequals(value.substr(0, space + 1), expected.substr(0, space + 1)))
    return false;
  return sodium_memcmp(value.data() + space, expected.data() + space, expected.size() - space) == 0;
}

bool loopback_host(std::string_view host) {
  std::string_view name, port;
  if (host.starts_with('[')) {
    auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    name = host.substr(0, close + 1);
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
      if (!digits(port)) return false;
    }
    return name == "[::1]";
  }
  auto colon = host.find(':');
  name = host.substr(0, colon);
  if (colon != std::string_view::npos && !digits(host.substr(colon + 1))) return false;
  return iequals(name, "localhost") || name == "127.0.0.1";
}

bool loopback_origin(std::string_view origin) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (origin.size() > scheme.size() && iequals(origin.substr(0, scheme.size()), scheme))
      return loopback_host(origin.substr(scheme.size()));
  }
  return false;
}

McpTransport::McpTransport(McpState shared, EventSink sink, TransportOptions options)
    : shared_(shared),
      server_(shared, std::move(sink), options.relay),
      sessions_(options.sessions, options.clock),
      max_body_(options.max_body),
      expected_authorization_("Bearer " + shared->token) {}

std::optional<HttpResponse> McpTransport::screen(const HttpRequest& head) const {
  auto authorization = head.header("Authorization");
  if (!authorization || !authorized(*authorization, expected_authorization_)) return plain(401, kUnauthorized);
  if (!mcp_path(head.target)) return plain(404, "Not Found");
  // Against DNS rebinding: a page of a foreign site that resolves its own name
  // to 127.0.0.1 still sends its own Host and Origin.
  // A second Host could name another server than the one we checked (RFC 9112 asks for 400).
  if (std::count_if(head.headers.begin(), head.headers.end(), [](const auto& h) { return iequals(h.first, "Host"); }) >
      1)
    return plain(400, "Bad Request: more than one Host header");
  auto host = head.header("Host");
  if (!host || !loopback_host(trim_view(*host))) return plain(403, "Forbidden: Host header is not a loopback name");
  if (auto origin = head.header("Origin"); origin && !loopback_origin(trim_view(*origin)))
    return plain(403, "Forbidden: Origin is not a loopback origin");
  return std::nullopt;
}

HttpResponse McpTransport::too_large() { return rpc_failure(413, jsonrpc::kInvalidRequest, "request body too large"); }

asio::awaitable<HttpResponse> McpTransport::handle(HttpRequest request) {
  if (auto refused = screen(request)) co_return std::move(*refused);
  if (request.method == "POST") co_return co_await post(request);
  if (request.method == "DELETE") co_return end_session(request);
  // No server-initiated stream: everything the server says answers a POST.
  HttpResponse response = plain(405, "Method Not Allowed");
  response.headers.emplace_back("Allow", "POST, DELETE");
  co_return response;
}

asio::awaitable<HttpResponse> McpTransport::post(const HttpRequest& request) {
  if (request.body.size() > max_body_) co_return too_large();
  if (!json_content(request.header("Content-Type")))
    co_return rpc_failure(415, jsonrpc::kInvalidRequest,
                          "Unsupported Media Type: Content-Type must be application/json");
  auto form = choose_answer(request.header("Accept"));
  if (!form)
    co_return rpc_failure(406, jsonrpc::kInvalidRequest,
                          "Not Acceptable: the client must accept application/json or text/event-stream");
  if (!jsonrpc::nesting_within(request.body, kMaxNesting))
    co_return rpc_failure(400, jsonrpc::kParseError, "Parse error: nested too deeply");
  Json message = Json::parse(request.body, nullptr, false);
  if (message.is_discarded()) co_return rpc_failure(400, jsonrpc::kParseError, "Parse error");
  if (message.is_array())
    co_return rpc_failure(400, jsonrpc::kInvalidRequest, "Invalid Request: send one JSON-RPC message per request");
  auto kind = jsonrpc::classify(message);
  if (kind == jsonrpc::Kind::Invalid) {
    Json id = message.is_object() && message.contains("id") && jsonrpc::valid_id(message["id"]) ? message["id"]
                                                                                                : Json(nullptr);
    co_return rpc_failure(400, jsonrpc::kInvalidRequest, "Invalid Request", id);
  }

  auto session_header = request.header("Mcp-Session-Id");
  const bool initialize = kind == jsonrpc::Kind::Request && message["method"] == "initialize";
  if (kind == jsonrpc::Kind::Request && !initialize && modern_request(message, request))
    co_return co_await post_modern(request, message, *form);
  // The revision defines no notification over HTTP; one is taken and ignored.
  if (kind == jsonrpc::Kind::Notification && !session_header && modern_request(message, request))
    co_return HttpResponse{202, {}, {}};
  if (initialize) {
    if (session_header)
      co_return rpc_failure(400, jsonrpc::kInvalidRequest,
                            "Invalid Request: initialize starts a new session and carries no Mcp-Session-Id",
                            message["id"]);
    const Json& id = message["id"];
    auto params = message.find("params");
    if (params == message.end() || !params->is_object() || !params->contains("protocolVersion") ||
        !(*params)["protocolVersion"].is_string())
      co_return answer(*form,
                       jsonrpc::error(id, jsonrpc::kInvalidParams, "invalid params: `protocolVersion` is required"));
    std::string requested = (*params)["protocolVersion"].get<std::string>();
    std::string version = supported_version(requested) ? requested : kLegacyVersions[0];
    auto session = sessions_.open(version);
    if (!session) co_return rpc_failure(503, jsonrpc::kInternalError, "too many open sessions; retry later", id);
    HttpResponse response = answer(*form, jsonrpc::result(id, initialize_result(version)));
    response.headers.emplace_back("Mcp-Session-Id", *session);
    co_return response;
  }

  if (!session_header)
    co_return rpc_failure(400, jsonrpc::kInvalidRequest, "Bad Request: Mcp-Session-Id header is required");
  if (auto version = request.header("MCP-Protocol-Version"); version && !supported_version(trim_view(*version)))
    co_return rpc_failure(400, jsonrpc::kInvalidRequest,
                          "Bad Request: unsupported MCP-Protocol-Version: " + std::string(*version));
  std::string session(*session_header);
  if (!sessions_.begin(session)) co_return rpc_failure(404, jsonrpc::kSessionNotFound, "Session not found");
  SessionUse use(sessions_, session);

  if (kind == jsonrpc::Kind::Notification) {
    if (message["method"] == "notifications/cancelled") {
      auto params = message.find("params");
      if (params != message.end() && params->is_object() && params->contains("requestId")) {
        if (auto call = sessions_.call_for(session, (*params)["requestId"].dump()))
          shared_->pending_calls.settle(*call, {CallOutcome::Kind::Cancelled, {}});
      }
    }
    co_return HttpResponse{202, {}, {}};
  }
  if (kind == jsonrpc::Kind::Response) co_return HttpResponse{202, {}, {}};

  std::string key = message["id"].dump();
  Json reply = co_await server_.handle(
      message, [this, &session, &key](const std::string& call_id) { sessions_.track(session, key, call_id); });
  sessions_.untrack(session, key);
  co_return answer(*form, reply);
}

// A request of the stateless revision: no session, everything it needs in its
// own `_meta`, and the revision's errors for what is missing or unsupported.
asio::awaitable<HttpResponse> McpTransport::post_modern(const HttpRequest& request, const Json& message,
                                                        AnswerForm form) {
  const Json& id = message["id"];
  const Json& params = message.contains("params") ? message["params"] : Json(nullptr);
  const Json* meta = nullptr;
  if (params.is_object())
    if (auto it = params.find("_meta"); it != params.end() && it->is_object()) meta = &*it;
  if (!meta || !meta->contains(kMetaVersion) || !(*meta)[kMetaVersion].is_string() ||
      !meta->contains(kMetaCapabilities) || !(*meta)[kMetaCapabilities].is_object())
    co_return rpc_failure(400, jsonrpc::kInvalidParams,
                          std::string("Invalid params: a request of protocol revision ") + kModernVersions[0] +
                              " carries `_meta` with `" + kMetaVersion + "` (a string) and `" + kMetaCapabilities +
                              "` (an object)",
                          id);
  const auto& version = (*meta)[kMetaVersion].get_ref<const std::string&>();
  if (!listed(kModernVersions, version)) {
    Json error = jsonrpc::error(id, jsonrpc::kUnsupportedProtocolVersion, "Unsupported protocol version: " + version);
    error["error"]["data"] = Json::object();
    error["error"]["data"]["supported"] = discover_result()["supportedVersions"];
    error["error"]["data"]["requested"] = version;
    co_return HttpResponse{400, {{"Content-Type", "application/json"}}, serialise(error)};
  }
  if (auto mismatch = header_mismatch(request, message, version))
    co_return rpc_failure(400, jsonrpc::kHeaderMismatch, "Header mismatch: " + *mismatch, id);

  Json reply = co_await server_.handle(message, nullptr, Era::Modern);
  if (auto error = reply.find("error"); error != reply.end() && (*error)["code"] == jsonrpc::kMethodNotFound)
    co_return HttpResponse{404, {{"Content-Type", "application/json"}}, serialise(reply)};
  co_return answer(form, reply);
}

HttpResponse McpTransport::end_session(const HttpRequest& request) {
  auto session_header = request.header("Mcp-Session-Id");
  if (!session_header)
    return rpc_failure(400, jsonrpc::kInvalidRequest, "Bad Request: Mcp-Session-Id header is required");
  auto calls = sessions_.close(std::string(*session_header));
  if (!calls) return rpc_failure(404, jsonrpc::kSessionNotFound, "Session not found");
  for (const auto& call : *calls) shared_->pending_calls.settle(call, {CallOutcome::Kind::Cancelled, {}});
  return HttpResponse{200, {}, {}};
}

}  // namespace norla::mcp
