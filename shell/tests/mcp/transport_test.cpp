// The endpoint's HTTP handling without sockets: guards, route, sessions,
// versions and the JSON-RPC framing of MCP's Streamable HTTP transport.
#include <gtest/gtest.h>

#include "mcp/jsonrpc.h"
#include "transport_fixture.h"

namespace norla::mcp::testing {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

HttpRequest with_headers(HttpRequest r, Headers headers) {
  r.headers = std::move(headers);
  return r;
}

const std::string kBearer = std::string("Bearer ") + kToken;

std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST_F(TransportTest, BearerGuardAcceptsOnlyTheExactHeader) {
  struct Case {
    const char* what;
    Headers headers;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"exact", {{"Host", "localhost"}, {"Authorization", kBearer}}, true},
      {"absent", {{"Host", "localhost"}}, false},
      {"lower-case scheme", {{"Host", "localhost"}, {"Authorization", std::string("bearer ") + kToken}}, true},
      {"scheme in capitals", {{"Host", "localhost"}, {"Authorization", std::string("BEARER ") + kToken}}, true},
      {"token in another case", {{"Host", "localhost"}, {"Authorization", "Bearer " + upper(kToken)}}, false},
      {"another scheme", {{"Host", "localhost"}, {"Authorization", std::string("Basic  ") + kToken}}, false},
      {"double space", {{"Host", "localhost"}, {"Authorization", std::string("Bearer  ") + kToken}}, false},
      {"trailing space", {{"Host", "localhost"}, {"Authorization", kBearer + " "}}, false},
      {"token only", {{"Host", "localhost"}, {"Authorization", kToken}}, false},
      {"prefix of the token", {{"Host", "localhost"}, {"Authorization", kBearer.substr(0, kBearer.size() - 1)}}, false},
      {"control byte", {{"Host", "localhost"}, {"Authorization", kBearer + "\x01"}}, false},
      {"non-ASCII", {{"Host", "localhost"}, {"Authorization", kBearer + "\xc3\xa9"}}, false},
      {"empty", {{"Host", "localhost"}, {"Authorization", ""}}, false},
      {"header name in another case", {{"Host", "localhost"}, {"authorization", kBearer}}, true},
      {"first of two is wrong",
       {{"Host", "localhost"}, {"Authorization", "Bearer x"}, {"Authorization", kBearer}},
       false},
      {"first of two is right",
       {{"Host", "localhost"}, {"Authorization", kBearer}, {"Authorization", "Bearer x"}},
       true},
  };
  for (const auto& c : cases) {
    auto r = send_now(with_headers(request("GET"), c.headers));
    if (c.accepted) {
      EXPECT_EQ(r.status, 405u) << c.what;
    } else {
      EXPECT_EQ(r.status, 401u) << c.what;
      EXPECT_EQ(r.body, "missing or invalid bearer token") << c.what;
      EXPECT_EQ(r.body.find(kToken), std::string::npos);
    }
  }
}

TEST_F(TransportTest, EveryPathIsGuardedAndOnlyMcpIsRouted) {
  struct Case {
    const char* target;
    unsigned with_token;
  };
  const std::vector<Case> cases = {
      {"/", 404},    {"/other", 404}, {"/mcpx", 404},      {"/MCP", 404},
      {"/mcp", 405}, {"/mcp/", 405},  {"/mcp/below", 405}, {"/mcp?x=1", 405},
  };
  for (const auto& c : cases) {
    HttpRequest anonymous = request("GET", c.target);
    anonymous.headers = {{"Host", "localhost"}};
    EXPECT_EQ(send_now(anonymous).status, 401u) << c.target;
    EXPECT_EQ(send_now(request("GET", c.target)).status, c.with_token) << c.target;
  }
}

TEST_F(TransportTest, OnlyLoopbackHostsAndOriginsGetThrough) {
  struct Case {
    const char* host;
    const char* origin;  // nullptr: none sent
    unsigned status;
  };
  const std::vector<Case> cases = {
      {"localhost", nullptr, 405},
      {"localhost:5720", nullptr, 405},
      {"LocalHost:1", nullptr, 405},
      {"127.0.0.1", nullptr, 405},
      {"127.0.0.1:5721", nullptr, 405},
      {"[::1]", nullptr, 405},
      {"[::1]:5720", nullptr, 405},
      {"evil.example", nullptr, 403},
      {"127.0.0.1.evil.example", nullptr, 403},
      {"localhost.evil.example:5720", nullptr, 403},
      {"localhost:port", nullptr, 403},
      {"[::2]:5720", nullptr, 403},
      {"0.0.0.0:5720", nullptr, 403},
      {"", nullptr, 403},
      {"localhost", "http://localhost:3000", 405},
      {"localhost", "https://127.0.0.1", 405},
      {"localhost", "http://[::1]:8080", 405},
      {"localhost", "http://evil.example", 403},
      {"localhost", "http://localhost.evil.example", 403},
      {"localhost", "null", 403},
      {"localhost", "norla://app", 403},
      {"localhost", "file://", 403},
      {"localhost", "", 403},
  };
  for (const auto& c : cases) {
    Headers headers = {{"Host", c.host}, {"Authorization", kBearer}};
    if (c.origin) headers.emplace_back("Origin", c.origin);
    EXPECT_EQ(send_now(with_headers(request("GET"), headers)).status, c.status)
        << c.host << " " << (c.origin ? c.origin : "");
  }
  EXPECT_EQ(send_now(with_headers(request("GET"), {{"Authorization", kBearer}})).status, 403u) << "no Host";
  // A second Host is refused whichever comes first (RFC 9112).
  for (const Headers& two : {Headers{{"Host", "localhost"}, {"Host", "evil.example"}},
                             Headers{{"Host", "evil.example"}, {"host", "localhost"}},
                             Headers{{"Host", "localhost"}, {"Host", "localhost"}}}) {
    Headers headers = two;
    headers.emplace_back("Authorization", kBearer);
    auto r = send_now(with_headers(request("GET"), headers));
    EXPECT_EQ(r.status, 400u) << two[1].second;
    EXPECT_EQ(r.body, "Bad Request: more than one Host header");
  }
}

TEST_F(TransportTest, InitializeNegotiatesTheVersionAndOpensASession) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"2025-03-26", "2025-03-26"}, {"2025-06-18", "2025-06-18"}, {"2025-11-25", "2025-11-25"},
      {"2024-11-05", "2025-11-25"}, {"1.0.0", "2025-11-25"},
  };
  std::set<std::string> ids;
  for (const auto& [asked, answered] : cases) {
    auto r = send_now(post(initialize(asked)));
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    Json result = body(r)["result"];
    EXPECT_EQ(result["protocolVersion"], answered) << asked;
    EXPECT_EQ(result["serverInfo"], Json({{"name", "norla"}, {"version", "0.1.0"}}));
    EXPECT_EQ(result["capabilities"], Json({{"tools", Json::object()}}));
    EXPECT_EQ(result["instructions"],
              "Norla personal productivity workspace (goals \u2192 projects \u2192 todos, plus routines and tags). Use "
              "search_items / list_items to locate items before mutating them. The Norla desktop app must be running; "
              "every mutation is applied to the user's live workspace and shows up in their UI immediately.");
    std::string id(r.header("Mcp-Session-Id").value_or(""));
    ASSERT_GE(id.size(), 16u);
    for (unsigned char c : id) EXPECT_TRUE(c >= 0x21 && c <= 0x7e) << id;
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), cases.size());
  EXPECT_EQ(transport->sessions().size(), cases.size());
}

TEST_F(TransportTest, InitializeWithoutAVersionOrWithASessionOpensNothing) {
  auto missing = send_now(post(rpc(1, "initialize", Json::object())));
  EXPECT_EQ(missing.status, 200u);
  EXPECT_EQ(body(missing)["error"]["code"], jsonrpc::kInvalidParams);
  std::string session = open_session();
  auto again = send_now(post(initialize(), session));
  EXPECT_EQ(again.status, 400u);
  EXPECT_EQ(body(again)["error"]["code"], jsonrpc::kInvalidRequest);
  EXPECT_EQ(transport->sessions().size(), 1u);
}

TEST_F(TransportTest, SessionRulesForLaterRequests) {
  std::string session = open_session();
  auto ping = rpc(7, "ping");

  auto ok = send_now(post(ping, session));
  EXPECT_EQ(ok.status, 200u);
  EXPECT_EQ(body(ok), Json({{"jsonrpc", "2.0"}, {"id", 7}, {"result", Json::object()}}));

  EXPECT_EQ(send_now(post(ping)).status, 400u) << "no session";
  auto unknown = send_now(post(ping, "no-such-session"));
  EXPECT_EQ(unknown.status, 404u);

  struct Version {
    const char* header;
    unsigned status;
  };
  for (const auto& v : std::vector<Version>{{"2025-03-26", 200},
                                            {"2025-06-18", 200},
                                            {"2025-11-25", 200},
                                            {"2024-11-05", 400},
                                            {"2099-01-01", 400},
                                            {"", 400}}) {
    auto r = post(ping, session);
    r.headers.emplace_back("MCP-Protocol-Version", v.header);
    EXPECT_EQ(send_now(r).status, v.status) << v.header;
  }

  auto del = request("DELETE");
  del.headers.emplace_back("Mcp-Session-Id", session);
  EXPECT_EQ(send_now(del).status, 200u);
  EXPECT_EQ(send_now(post(ping, session)).status, 404u) << "ended session";
  EXPECT_EQ(send_now(del).status, 404u) << "ending it twice";
  EXPECT_EQ(send_now(request("DELETE")).status, 400u) << "DELETE without a session";
  EXPECT_EQ(transport->sessions().size(), 0u);
}

TEST_F(TransportTest, NotificationsAndResponsesAreAcceptedWithoutBody) {
  std::string session = open_session();
  for (const Json& m : {rpc(nullptr, "notifications/initialized"), rpc(nullptr, "notifications/whatever"),
                        Json{{"jsonrpc", "2.0"}, {"id", 5}, {"result", Json::object()}},
                        Json{{"jsonrpc", "2.0"}, {"id", 6}, {"error", {{"code", -1}, {"message", "no"}}}}}) {
    auto r = send_now(post(m, session));
    EXPECT_EQ(r.status, 202u) << m.dump();
    EXPECT_TRUE(r.body.empty());
  }
}

TEST_F(TransportTest, GetHasNoStreamAndOtherMethodsAreRefused) {
  std::string session = open_session();
  for (const char* method : {"GET", "PUT", "PATCH", "OPTIONS"}) {
    auto r = request(method);
    r.headers.emplace_back("Mcp-Session-Id", session);
    r.headers.emplace_back("Accept", "text/event-stream");
    auto answer = send_now(r);
    EXPECT_EQ(answer.status, 405u) << method;
    EXPECT_EQ(answer.header("Allow"), "POST, DELETE");
  }
}

TEST_F(TransportTest, AnswersAsTheClientsAcceptAllows) {
  std::string session = open_session();
  struct Case {
    std::optional<std::string> accept;
    unsigned status;
    std::string type;
  };
  const std::vector<Case> cases = {
      {"application/json, text/event-stream", 200, "application/json"},
      {"text/event-stream", 200, "text/event-stream"},
      {"text/event-stream;q=1", 200, "text/event-stream"},
      {"application/json", 200, "application/json"},
      {"*/*", 200, "application/json"},
      {std::nullopt, 200, "application/json"},
      {"text/html", 406, "application/json"},
  };
  for (const auto& c : cases) {
    auto r = post(rpc(3, "ping"), session);
    std::erase_if(r.headers, [](const auto& h) { return h.first == "Accept"; });
    if (c.accept) r.headers.emplace_back("Accept", *c.accept);
    auto answer = send_now(r);
    EXPECT_EQ(answer.status, c.status) << c.accept.value_or("(none)");
    EXPECT_EQ(answer.header("Content-Type"), c.type) << c.accept.value_or("(none)");
    if (c.type == "text/event-stream") {
      EXPECT_EQ(answer.body, "event: message\ndata: {\"jsonrpc\":\"2.0\",\"id\":3,\"result\":{}}\n\n");
    }
  }
  auto plain_text = post(rpc(3, "ping"), session);
  for (auto& h : plain_text.headers)
    if (h.first == "Content-Type") h.second = "text/plain";
  EXPECT_EQ(send_now(plain_text).status, 415u);
}

TEST_F(TransportTest, MalformedBodiesGetTheirErrorsAndChangeNothing) {
  std::string session = open_session();
  struct Case {
    const char* what;
    std::string body;
    unsigned status;
    int code;
  };
  const std::vector<Case> cases = {
      {"not JSON", "{", 400, jsonrpc::kParseError},
      {"empty", "", 400, jsonrpc::kParseError},
      {"invalid UTF-8", "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\",\"x\":\"\xff\"}", 400, jsonrpc::kParseError},
      {"too deep", std::string(1000, '[') + std::string(1000, ']'), 400, jsonrpc::kParseError},
      {"a batch", "[{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}]", 400, jsonrpc::kInvalidRequest},
      {"a number", "42", 400, jsonrpc::kInvalidRequest},
      {"wrong version", "{\"jsonrpc\":\"1.0\",\"id\":1,\"method\":\"ping\"}", 400, jsonrpc::kInvalidRequest},
      {"no version", "{\"id\":1,\"method\":\"ping\"}", 400, jsonrpc::kInvalidRequest},
      {"null id", "{\"jsonrpc\":\"2.0\",\"id\":null,\"method\":\"ping\"}", 400, jsonrpc::kInvalidRequest},
      {"object id", "{\"jsonrpc\":\"2.0\",\"id\":{},\"method\":\"ping\"}", 400, jsonrpc::kInvalidRequest},
      {"method not text", "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":5}", 400, jsonrpc::kInvalidRequest},
      {"params not structured", "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\",\"params\":1}", 400,
       jsonrpc::kInvalidRequest},
      {"nothing to do", "{\"jsonrpc\":\"2.0\",\"id\":1}", 400, jsonrpc::kInvalidRequest},
      {"unknown method", "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"no/such\"}", 200, jsonrpc::kMethodNotFound},
      {"tools/call without a name", "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tools/call\",\"params\":{}}", 200,
       jsonrpc::kInvalidParams},
      {"tools/call with array arguments",
       "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tools/call\",\"params\":{\"name\":\"x\",\"arguments\":[]}}", 200,
       jsonrpc::kInvalidParams},
  };
  for (const auto& c : cases) {
    auto r = post(nullptr, session);
    r.body = c.body;
    auto answer = send_now(r);
    EXPECT_EQ(answer.status, c.status) << c.what;
    Json j = Json::parse(answer.body, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << c.what << ": " << answer.body;
    EXPECT_EQ(j["error"]["code"], c.code) << c.what;
  }
  EXPECT_EQ(page.count(), 0u);
  EXPECT_EQ(shared->pending_calls.size(), 0u);
  EXPECT_EQ(transport->sessions().size(), 1u);
  EXPECT_EQ(send_now(post(rpc(9, "ping"), session)).status, 200u);
}

TEST_F(TransportTest, OversizedBodyIsRefused) {
  auto options = quick_options();
  options.max_body = 1024;
  make(options);
  std::string session = open_session();
  auto r = post(rpc(1, "tools/call", {{"name", "x"}, {"arguments", {{"text", std::string(2000, 'a')}}}}), session);
  EXPECT_EQ(send_now(r).status, 413u);
  EXPECT_EQ(page.count(), 0u);
}

TEST_F(TransportTest, OtherListingsAreEmpty) {
  std::string session = open_session();
  EXPECT_EQ(body(send_now(post(rpc(1, "resources/list"), session)))["result"], Json({{"resources", Json::array()}}));
  EXPECT_EQ(body(send_now(post(rpc(2, "prompts/list"), session)))["result"], Json({{"prompts", Json::array()}}));
  EXPECT_EQ(body(send_now(post(rpc(3, "resources/templates/list"), session)))["result"],
            Json({{"resourceTemplates", Json::array()}}));
}

TEST_F(TransportTest, IdleSessionsExpireAndTheirNumberIsBounded) {
  ManualClock clock;
  auto options = quick_options();
  options.clock = clock.clock();
  options.sessions.max_sessions = 3;
  options.sessions.idle_expiry = std::chrono::minutes(30);
  make(options);

  std::string first = open_session();
  clock.advance(std::chrono::minutes(29));
  EXPECT_EQ(send_now(post(rpc(1, "ping"), first)).status, 200u) << "use keeps it alive";
  clock.advance(std::chrono::minutes(29));
  EXPECT_EQ(send_now(post(rpc(1, "ping"), first)).status, 200u);
  clock.advance(std::chrono::minutes(30));
  EXPECT_EQ(send_now(post(rpc(1, "ping"), first)).status, 404u) << "idle for 30 minutes";

  std::string a = open_session();
  clock.advance(std::chrono::seconds(1));
  std::string b = open_session();
  clock.advance(std::chrono::seconds(1));
  std::string c = open_session();
  clock.advance(std::chrono::seconds(1));
  EXPECT_EQ(send_now(post(rpc(1, "ping"), a)).status, 200u);  // b is now the least recently used
  std::string d = open_session();
  EXPECT_EQ(transport->sessions().size(), 3u);
  EXPECT_EQ(send_now(post(rpc(1, "ping"), b)).status, 404u);
  for (const auto& s : {a, c, d}) EXPECT_EQ(send_now(post(rpc(1, "ping"), s)).status, 200u);
}

TEST_F(TransportTest, ASessionWithACallInFlightIsNeitherEvictedNorExpired) {
  ManualClock clock;
  auto options = quick_options();
  options.clock = clock.clock();
  options.sessions.max_sessions = 1;
  options.sessions.idle_expiry = std::chrono::minutes(1);
  make(options);
  ASSERT_TRUE(shared->tools.replace(Json::array({tool("get_item")})));
  std::string busy = open_session();
  auto call = send(post(rpc(1, "tools/call", {{"name", "get_item"}}), busy));
  ASSERT_FALSE(page.call(0).is_null());
  clock.advance(std::chrono::minutes(5));
  auto refused = send_now(post(initialize()));
  EXPECT_EQ(refused.status, 503u);
  EXPECT_EQ(refused.header("Mcp-Session-Id"), std::nullopt);
  shared->pending_calls.settle(page.call(0)["callId"], {CallOutcome::Kind::Succeeded, "done"});
  EXPECT_EQ(body(call.get())["result"]["content"][0]["text"], "done");
  EXPECT_EQ(send_now(post(initialize())).status, 200u) << "idle again: room is made";
}

}  // namespace
}  // namespace norla::mcp::testing
