// The stateless revision beside the handshake-based ones: no session, the
// version and capabilities in every request's `_meta`, the revision's headers
// and errors. Through the transport without sockets.
#include <gtest/gtest.h>

#include "mcp/jsonrpc.h"
#include "transport_fixture.h"

namespace norla::mcp::testing {
namespace {

using namespace std::chrono_literals;
using Headers = std::vector<std::pair<std::string, std::string>>;

constexpr const char* kModern = "2026-07-28";

class ModernTest : public TransportTest {
 protected:
  void SetUp() override {
    TransportTest::SetUp();
    ASSERT_TRUE(shared->tools.replace(Json::array({tool("get_item"), tool("Änderung")})));
  }

  static Json envelope(std::string version = kModern) {
    return {{"io.modelcontextprotocol/protocolVersion", std::move(version)},
            {"io.modelcontextprotocol/clientCapabilities", Json::object()},
            {"io.modelcontextprotocol/clientInfo", {{"name", "test"}, {"version", "1"}}}};
  }
  // A request as the revision's clients make it: envelope and mirrored headers.
  static HttpRequest modern(Json id, std::string method, Json params = Json::object(),
                            std::optional<std::string> name_header = std::nullopt) {
    if (!params.contains("_meta")) params["_meta"] = envelope();
    HttpRequest r = post(rpc(std::move(id), method, params));
    r.headers.emplace_back("MCP-Protocol-Version", kModern);
    r.headers.emplace_back("Mcp-Method", method);
    if (name_header)
      r.headers.emplace_back("Mcp-Name", *name_header);
    else if (params.contains("name") && params["name"].is_string())
      r.headers.emplace_back("Mcp-Name", params["name"].get<std::string>());
    return r;
  }
  static HttpRequest without(HttpRequest r, std::string_view name) {
    std::erase_if(r.headers, [&](const auto& h) { return h.first == name; });
    return r;
  }
  static HttpRequest replaced(HttpRequest r, std::string name, std::string value) {
    r = without(std::move(r), name);
    r.headers.emplace_back(std::move(name), std::move(value));
    return r;
  }
  const Json kServerInfo = {{"name", "norla"}, {"version", "0.1.0"}};
};

TEST_F(ModernTest, DiscoverTellsVersionsCapabilitiesAndIdentityWithoutASession) {
  auto r = send_now(modern("d-1", "server/discover"));
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_FALSE(r.header("Mcp-Session-Id"));
  Json result = body(r)["result"];
  EXPECT_EQ(body(r)["id"], "d-1");
  EXPECT_EQ(result["resultType"], "complete");
  EXPECT_EQ(result["supportedVersions"], Json::array({"2026-07-28", "2025-11-25", "2025-06-18", "2025-03-26"}));
  EXPECT_EQ(result["capabilities"], Json({{"tools", Json::object()}}));
  EXPECT_EQ(result["_meta"]["io.modelcontextprotocol/serverInfo"], kServerInfo);
  EXPECT_EQ(result["instructions"], kInstructions);
  EXPECT_EQ(result["ttlMs"], 0);
  EXPECT_EQ(result["cacheScope"], "private");
  EXPECT_EQ(transport->sessions().size(), 0u);
}

TEST_F(ModernTest, ListingAndCallingNeedNoSessionAndSayWhatTheyAre) {
  auto list = send_now(modern(1, "tools/list"));
  ASSERT_EQ(list.status, 200u) << list.body;
  Json listed = body(list)["result"];
  EXPECT_EQ(listed["tools"].size(), 2u);
  EXPECT_EQ(listed["resultType"], "complete");
  EXPECT_EQ(listed["ttlMs"], 0);
  EXPECT_EQ(listed["cacheScope"], "private");
  EXPECT_EQ(listed["_meta"]["io.modelcontextprotocol/serverInfo"], kServerInfo);

  // A session id from an older client is no session here: it is ignored.
  auto call = send(replaced(modern(2, "tools/call", {{"name", "get_item"}, {"arguments", {{"id", "x"}}}}),
                            "Mcp-Session-Id", "left-over"));
  Json event = page.call(0);
  ASSERT_FALSE(event.is_null());
  EXPECT_EQ(event["input"], Json({{"id", "x"}}));
  shared->pending_calls.settle(event["callId"], {CallOutcome::Kind::Succeeded, "found"});
  auto answered = call.get();
  ASSERT_EQ(answered.status, 200u) << answered.body;
  Json result = body(answered)["result"];
  EXPECT_EQ(result["content"], Json::array({{{"type", "text"}, {"text", "found"}}}));
  EXPECT_EQ(result["isError"], false);
  EXPECT_EQ(result["resultType"], "complete");
  EXPECT_EQ(result["_meta"]["io.modelcontextprotocol/serverInfo"], kServerInfo);
  EXPECT_EQ(transport->sessions().size(), 0u);

  // The legacy road beside it is unchanged: no resultType, no _meta.
  std::string session = open_session();
  Json legacy = body(send_now(post(rpc(3, "tools/list"), session)))["result"];
  EXPECT_FALSE(legacy.contains("resultType"));
  EXPECT_FALSE(legacy.contains("_meta"));
  EXPECT_FALSE(legacy.contains("ttlMs"));
}

TEST_F(ModernTest, TheRevisionsErrorsForWhatIsMissingOrUnsupported) {
  struct Case {
    const char* what;
    HttpRequest request;
    unsigned status;
    int code;
  };
  auto no_meta = modern(1, "tools/list");
  no_meta.body = rpc(1, "tools/list", Json::object()).dump();
  Json half = {{"_meta", {{"io.modelcontextprotocol/protocolVersion", kModern}}}};
  Json wrong_type = {{"_meta",
                      {{"io.modelcontextprotocol/protocolVersion", 20260728},
                       {"io.modelcontextprotocol/clientCapabilities", Json::object()}}}};
  Json call = {{"name", "get_item"}};
  const std::vector<Case> cases = {
      {"no envelope, headers only", no_meta, 400, jsonrpc::kInvalidParams},
      {"no capabilities", modern(1, "tools/list", half), 400, jsonrpc::kInvalidParams},
      {"version not a string", modern(1, "tools/list", wrong_type), 400, jsonrpc::kInvalidParams},
      {"discover without envelope", post(rpc(1, "server/discover")), 400, jsonrpc::kInvalidParams},
      {"unknown version",
       replaced(modern(1, "tools/list", {{"_meta", envelope("2099-01-01")}}), "MCP-Protocol-Version", "2099-01-01"),
       400, jsonrpc::kUnsupportedProtocolVersion},
      {"a handshake version without the handshake",
       replaced(modern(1, "tools/list", {{"_meta", envelope("2025-11-25")}}), "MCP-Protocol-Version", "2025-11-25"),
       400, jsonrpc::kUnsupportedProtocolVersion},
      {"no version header", without(modern(1, "tools/list"), "MCP-Protocol-Version"), 400, jsonrpc::kHeaderMismatch},
      {"version header differs", replaced(modern(1, "tools/list"), "MCP-Protocol-Version", "2025-11-25"), 400,
       jsonrpc::kHeaderMismatch},
      {"no method header", without(modern(1, "tools/list"), "Mcp-Method"), 400, jsonrpc::kHeaderMismatch},
      {"method header differs", replaced(modern(1, "tools/list"), "Mcp-Method", "tools/call"), 400,
       jsonrpc::kHeaderMismatch},
      {"method header in another case", replaced(modern(1, "tools/list"), "Mcp-Method", "Tools/List"), 400,
       jsonrpc::kHeaderMismatch},
      {"no name header", without(modern(1, "tools/call", call), "Mcp-Name"), 400, jsonrpc::kHeaderMismatch},
      {"name header differs", modern(1, "tools/call", call, "delete_items"), 400, jsonrpc::kHeaderMismatch},
      {"name header not base64", modern(1, "tools/call", call, "=?base64?***?="), 400, jsonrpc::kHeaderMismatch},
      {"ping is gone", modern(1, "ping"), 404, jsonrpc::kMethodNotFound},
      {"initialized listings are gone", modern(1, "resources/list"), 404, jsonrpc::kMethodNotFound},
      {"unknown method", modern(1, "tools/destroy"), 404, jsonrpc::kMethodNotFound},
  };
  for (const auto& c : cases) {
    auto r = send_now(c.request);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    Json b = Json::parse(r.body, nullptr, false);
    ASSERT_TRUE(b.is_object()) << c.what << ": " << r.body;
    EXPECT_EQ(b["error"]["code"], c.code) << c.what << ": " << r.body;
    EXPECT_EQ(b["id"], 1) << c.what;
  }
  auto unknown = send_now(
      replaced(modern(7, "tools/list", {{"_meta", envelope("2099-01-01")}}), "MCP-Protocol-Version", "2099-01-01"));
  EXPECT_EQ(body(unknown)["error"]["data"],
            Json({{"supported", Json::array({"2026-07-28", "2025-11-25", "2025-06-18", "2025-03-26"})},
                  {"requested", "2099-01-01"}}));
  EXPECT_EQ(page.count(), 0u);
  EXPECT_EQ(transport->sessions().size(), 0u);
}

TEST_F(ModernTest, ANameOutsideTheHeaderAlphabetComesInBase64) {
  // "Änderung" as UTF-8, base64.
  auto call = send(modern(1, "tools/call", {{"name", "Änderung"}}, "=?base64?w4RuZGVydW5n?="));
  Json event = page.call(0);
  ASSERT_FALSE(event.is_null());
  EXPECT_EQ(event["name"], "Änderung");
  shared->pending_calls.settle(event["callId"], {CallOutcome::Kind::Succeeded, "ok"});
  EXPECT_EQ(call.get().status, 200u);
}

TEST_F(ModernTest, ANotificationIsTakenAndIgnored) {
  HttpRequest r = post(rpc(nullptr, "notifications/cancelled", {{"requestId", 1}, {"_meta", envelope()}}));
  r.headers.emplace_back("MCP-Protocol-Version", kModern);
  auto answered = send_now(r);
  EXPECT_EQ(answered.status, 202u);
  EXPECT_TRUE(answered.body.empty());
}

}  // namespace
}  // namespace norla::mcp::testing
