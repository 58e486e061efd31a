// Tool listing and the relay of tool calls into the page, through the
// transport without sockets; a test plays the page.
#include <gtest/gtest.h>

#include "mcp/jsonrpc.h"
#include "transport_fixture.h"

namespace norla::mcp::testing {
namespace {

using namespace std::chrono_literals;
using Kind = CallOutcome::Kind;

class RelayTest : public TransportTest {
 protected:
  // The page has registered its tools, unless a test says otherwise.
  void SetUp() override {
    TransportTest::SetUp();
    ASSERT_TRUE(shared->tools.replace(Json::array({tool("get_item"), tool("create_item")})));
  }
  Json call_tool(Json id, std::string name, std::optional<Json> arguments = std::nullopt) {
    Json params = {{"name", std::move(name)}};
    if (arguments) params["arguments"] = *arguments;
    return rpc(std::move(id), "tools/call", std::move(params));
  }
  static Json text_result(const HttpResponse& r) { return body(r)["result"]; }
  void answer(const Json& event, bool ok, std::string payload) {
    shared->pending_calls.settle(event["callId"].get<std::string>(), {ok ? Kind::Succeeded : Kind::Failed, payload});
  }
};

TEST_F(RelayTest, ListingWaitsForTheFirstRegistration) {
  ASSERT_TRUE(shared->tools.replace(Json::array()));
  auto options = quick_options();
  options.relay.list_wait = 10s;
  make(options);
  std::string session = open_session();
  auto listing = send(post(rpc(1, "tools/list"), session));
  EXPECT_EQ(listing.wait_for(300ms), std::future_status::timeout) << "answered before anything was registered";
  Json tools = Json::array({tool("get_item"), tool("search_items")});
  tools[0]["annotations"] = {{"readOnlyHint", true}};
  ASSERT_TRUE(shared->tools.replace(tools));
  auto r = listing.get();
  EXPECT_EQ(body(r)["result"], Json({{"tools", tools}}));
}

TEST_F(RelayTest, AnEmptyRegistrationMakesListingFailAfterTheWait) {
  make();  // a 300 ms wait stands for the 10 s
  std::string session = open_session();
  ASSERT_TRUE(shared->tools.replace(Json::array()));
  auto started = std::chrono::steady_clock::now();
  auto r = send_now(post(rpc(1, "tools/list"), session));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
  EXPECT_EQ(body(r)["error"]["code"], jsonrpc::kInternalError);
  EXPECT_EQ(body(r)["error"]["message"],
            "Norla is still starting (the UI hasn't registered its tools yet). Make sure the Norla app window is "
            "open, then retry.");
}

TEST_F(RelayTest, AnUnknownNameIsRefusedAgainstARegisteredList) {
  ASSERT_TRUE(shared->tools.replace(Json::array({tool("get_item")})));
  std::string session = open_session();
  for (const char* name : {"no_such_tool", "GET_ITEM", "get_item "}) {
    auto r = send_now(post(call_tool(1, name), session));
    EXPECT_EQ(body(r)["error"]["code"], jsonrpc::kInvalidParams);
    EXPECT_EQ(body(r)["error"]["message"], std::string("unknown tool: ") + name);
  }
  EXPECT_EQ(page.count(), 0u);
  EXPECT_EQ(shared->pending_calls.size(), 0u);
}

TEST_F(RelayTest, ACallIsRelayedWithEmptyInputWhenItHasNoArguments) {
  std::string session = open_session();
  auto call = send(post(call_tool("req-1", "get_item"), session));
  Json event = page.call(0);
  ASSERT_FALSE(event.is_null());
  EXPECT_EQ(page.events()[0].first, "mcp:tool-call");
  EXPECT_EQ(event["name"], "get_item");
  EXPECT_EQ(event["input"], Json::object());
  std::string id = event["callId"];
  ASSERT_EQ(id.size(), 21u);
  EXPECT_EQ(id.find_first_not_of("_-0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"),
            std::string::npos);
  EXPECT_EQ(std::vector<std::string>({"callId", "name", "input"}),
            std::vector<std::string>(
                {event.begin().key(), std::next(event.begin()).key(), std::next(event.begin(), 2).key()}));
  answer(event, true, "{\"id\":\"a\"}");
  auto r = call.get();
  EXPECT_EQ(body(r)["id"], "req-1");
  EXPECT_EQ(text_result(r),
            Json({{"content", Json::array({{{"type", "text"}, {"text", "{\"id\":\"a\"}"}}})}, {"isError", false}}));
  EXPECT_EQ(shared->pending_calls.size(), 0u);
}

// A call made before the page listens would be lost: it waits for the page's
// tools as a listing does, then runs, or ends at once when they never come.
TEST_F(RelayTest, ACallBeforeRegistrationWaitsForItThenRuns) {
  ASSERT_TRUE(shared->tools.replace(Json::array()));
  auto options = quick_options();
  options.relay.list_wait = 10s;
  make(options);
  std::string session = open_session();
  auto call = send(post(call_tool(1, "get_item"), session));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(page.count(), 0u) << "relayed to a page that registered nothing";
  ASSERT_TRUE(shared->tools.replace(Json::array({tool("get_item")})));
  Json event = page.call(0);
  ASSERT_FALSE(event.is_null());
  answer(event, true, "done");
  EXPECT_EQ(text_result(call.get())["content"][0]["text"], "done");

  auto unknown = send(post(call_tool(2, "no_such_tool"), session));
  EXPECT_EQ(body(unknown.get())["error"]["message"], "unknown tool: no_such_tool") << "checked once registered";
}

TEST_F(RelayTest, ACallWhoseToolsNeverComeEndsWithTheStillStartingText) {
  ASSERT_TRUE(shared->tools.replace(Json::array()));
  make();  // a 300 ms wait stands for the 10 s
  std::string session = open_session();
  auto r = send_now(post(call_tool(1, "get_item"), session));
  EXPECT_EQ(body(r)["error"]["code"], jsonrpc::kInternalError);
  EXPECT_EQ(body(r)["error"]["message"], kStillStarting);
  EXPECT_EQ(page.count(), 0u);
  EXPECT_EQ(shared->pending_calls.size(), 0u);
}

TEST_F(RelayTest, TheInputReachesThePageAsSent) {
  std::string session = open_session();
  Json arguments = {{"title", "Write \"report\" \u2014 \u00e9t\u00e9"}, {"properties", {{"z", 1}, {"a", nullptr}}}};
  auto call = send(post(call_tool(2, "create_item", arguments), session));
  Json event = page.call(0);
  EXPECT_EQ(event["input"].dump(), arguments.dump()) << "key order and values kept";
  answer(event, false, "Item not found: x");
  EXPECT_EQ(text_result(call.get()),
            Json({{"content", Json::array({{{"type", "text"}, {"text", "Item not found: x"}}})}, {"isError", true}}));
}

TEST_F(RelayTest, TwoCallsAnsweredInReverseOrderEachGetTheirOwnAnswer) {
  std::string session = open_session();
  auto first = send(post(call_tool(1, "get_item", Json{{"id", "one"}}), session));
  auto second = send(post(call_tool(2, "get_item", Json{{"id", "two"}}), session));
  Json e0 = page.call(0), e1 = page.call(1);
  ASSERT_NE(e0["callId"], e1["callId"]);
  EXPECT_EQ(shared->pending_calls.size(), 2u);
  for (const Json& e : {e1, e0}) answer(e, true, "answer for " + e["input"]["id"].get<std::string>());
  auto r1 = first.get(), r2 = second.get();
  EXPECT_EQ(body(r1)["id"], 1);
  EXPECT_EQ(text_result(r1)["content"][0]["text"], "answer for one");
  EXPECT_EQ(body(r2)["id"], 2);
  EXPECT_EQ(text_result(r2)["content"][0]["text"], "answer for two");
}

// The waiting request resumes on the answering thread for short answers and
// on its own for long ones; an answer can even come before the wait began.
TEST_F(RelayTest, EveryAnswerReachesItsCallWhenAndWhereverItComes) {
  std::string session = open_session();
  std::size_t n = 0;
  for (std::size_t size : {std::size_t{2}, std::size_t{64 * 1024}, std::size_t{64 * 1024 + 1}, std::size_t{300000}}) {
    auto call = send(post(call_tool(1, "get_item"), session));
    Json event = page.call(n++);
    std::string text(size, 'x');
    answer(event, true, text);
    EXPECT_EQ(text_result(call.get())["content"][0]["text"], text) << size;
  }
  // A page that answers while the event is still being handed over.
  transport = std::make_unique<McpTransport>(
      shared,
      [this](std::string_view, const Json& payload) -> Result<void> {
        shared->pending_calls.settle(payload["callId"].get<std::string>(), {Kind::Failed, "at once"});
        return Ok{};
      },
      quick_options());
  session = open_session();
  auto r = send_now(post(call_tool(2, "get_item"), session));
  EXPECT_EQ(text_result(r),
            Json({{"content", Json::array({{{"type", "text"}, {"text", "at once"}}})}, {"isError", true}}));
  EXPECT_EQ(shared->pending_calls.size(), 0u);
}

TEST_F(RelayTest, AnAnswerForAnUnknownIdChangesNothing) {
  std::string session = open_session();
  auto call = send(post(call_tool(1, "get_item"), session));
  Json event = page.call(0);
  EXPECT_FALSE(shared->pending_calls.settle("never-issued-id-00000", {Kind::Succeeded, "x"}));
  EXPECT_EQ(shared->pending_calls.size(), 1u);
  EXPECT_EQ(call.wait_for(100ms), std::future_status::timeout);
  answer(event, true, "mine");
  EXPECT_EQ(text_result(call.get())["content"][0]["text"], "mine");
}

// A timed-out call is withdrawn from the page. One the page never received
// is a plain timeout; one it may have received is of unknown outcome, so an
// agent does not retry a write that may have been made.
TEST_F(RelayTest, AnUnansweredCallTimesOutAndALateAnswerIsDropped) {
  auto options = quick_options();
  options.relay.call_timeout = 200ms;
  std::vector<std::string> withdrawn;
  bool reached = false;
  options.relay.withdraw = [&](const std::string& id) {
    withdrawn.push_back(id);
    return reached;
  };
  make(options);
  std::string session = open_session();
  auto r = send_now(post(call_tool(1, "get_item"), session));
  EXPECT_EQ(text_result(r),
            Json({{"content", Json::array({{{"type", "text"}, {"text", "tool call timed out after 200ms"}}})},
                  {"isError", true}}));
  EXPECT_EQ(shared->pending_calls.size(), 0u);
  EXPECT_FALSE(shared->pending_calls.settle(page.call(0)["callId"], {Kind::Succeeded, "late"}));
  EXPECT_EQ(withdrawn, std::vector<std::string>{page.call(0)["callId"].get<std::string>()});
  EXPECT_EQ(timeout_text(60s), "tool call timed out after 60s");

  reached = true;
  auto unknown = send_now(post(call_tool(2, "get_item"), session));
  EXPECT_EQ(text_result(unknown)["content"][0]["text"],
            "tool call timed out after 200ms; the outcome of this call is unknown; check before retrying");
  EXPECT_EQ(withdrawn.size(), 2u);
}

TEST_F(RelayTest, AFailedEmitIsReportedAndLeavesNoPendingCall) {
  page.fail_with = "the window is closed";
  std::string session = open_session();
  auto r = send_now(post(call_tool(1, "get_item"), session));
  EXPECT_EQ(body(r)["error"]["code"], jsonrpc::kInternalError);
  EXPECT_EQ(body(r)["error"]["message"], "failed to reach the Norla UI: the window is closed");
  EXPECT_EQ(shared->pending_calls.size(), 0u);
}

TEST_F(RelayTest, ADroppedChannelIsReported) {
  std::string session = open_session();
  auto call = send(post(call_tool(1, "get_item"), session));
  ASSERT_FALSE(page.call(0).is_null());
  shared->pending_calls.drop_all();
  auto r = call.get();
  EXPECT_EQ(body(r)["error"]["code"], jsonrpc::kInternalError);
  EXPECT_EQ(body(r)["error"]["message"], "the Norla UI dropped the tool call (window reloaded?)");
}

TEST_F(RelayTest, CancellationStopsTheWaitAndDropsThePendingCall) {
  std::string session = open_session();
  auto cancelled = send(post(call_tool("abc", "get_item"), session));
  auto kept = send(post(call_tool(7, "get_item"), session));
  Json first = page.call(0), second = page.call(1);
  ASSERT_EQ(shared->pending_calls.size(), 2u);
  // A cancellation naming another session's or an unknown request does nothing.
  std::string other = open_session();
  EXPECT_EQ(send_now(post(rpc(nullptr, "notifications/cancelled", {{"requestId", "abc"}}), other)).status, 202u);
  EXPECT_EQ(send_now(post(rpc(nullptr, "notifications/cancelled", {{"requestId", 99}}), session)).status, 202u);
  EXPECT_EQ(shared->pending_calls.size(), 2u);

  auto r = send_now(post(rpc(nullptr, "notifications/cancelled", {{"requestId", "abc"}, {"reason", "user"}}), session));
  EXPECT_EQ(r.status, 202u);
  EXPECT_EQ(cancelled.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(shared->pending_calls.size(), 1u);
  answer(first, true, "too late");  // nobody's answer any more
  answer(second, true, "kept");
  EXPECT_EQ(text_result(kept.get())["content"][0]["text"], "kept");
  EXPECT_EQ(shared->pending_calls.size(), 0u);
}

TEST_F(RelayTest, EndingASessionEndsItsCallsInFlight) {
  std::string session = open_session();
  auto call = send(post(call_tool(1, "get_item"), session));
  ASSERT_FALSE(page.call(0).is_null());
  auto del = request("DELETE");
  del.headers.emplace_back("Mcp-Session-Id", session);
  EXPECT_EQ(send_now(del).status, 200u);
  EXPECT_EQ(call.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(shared->pending_calls.size(), 0u);
}

TEST_F(RelayTest, AnswersComeAsAnEventStreamWhenAskedFor) {
  std::string session = open_session();
  auto r = post(call_tool(4, "get_item"), session);
  for (auto& h : r.headers)
    if (h.first == "Accept") h.second = "text/event-stream";
  auto call = send(r);
  answer(page.call(0), true, "line one\nline two");
  auto answer_ = call.get();
  EXPECT_EQ(answer_.header("Content-Type"), "text/event-stream");
  std::string expected_data =
      jsonrpc::result(
          4, {{"content", Json::array({{{"type", "text"}, {"text", "line one\nline two"}}})}, {"isError", false}})
          .dump();
  EXPECT_EQ(answer_.body, "event: message\ndata: " + expected_data + "\n\n");
}

TEST(PendingCalls, ASecondEntryUnderTheSameIdDropsTheFirst) {
  struct Recorder : AnswerChannel {
    std::vector<CallOutcome> got;
    void deliver(CallOutcome o) override { got.push_back(std::move(o)); }
  };
  PendingCalls pending;
  auto a = std::make_shared<Recorder>(), b = std::make_shared<Recorder>();
  pending.insert("id", a);
  pending.insert("id", b);
  ASSERT_EQ(a->got.size(), 1u);
  EXPECT_EQ(a->got[0].kind, Kind::Dropped);
  pending.remove("id", a.get());  // the stale waiter must not remove the newer call
  EXPECT_EQ(pending.size(), 1u);
  EXPECT_TRUE(pending.settle("id", {Kind::Succeeded, "x"}));
  ASSERT_EQ(b->got.size(), 1u);
  EXPECT_EQ(b->got[0].text, "x");
  EXPECT_FALSE(pending.settle("id", {Kind::Succeeded, "again"}));
  EXPECT_EQ(b->got.size(), 1u);
}

}  // namespace
}  // namespace norla::mcp::testing
