// The agent bridge's three commands as the page reaches them.
#include <gtest/gtest.h>

#include "app/agent_bridge.h"
#include "base/log.h"
#include "platform/page_link.h"
#include "runtime/runtime.h"
#include "support/call.h"

namespace norla::app {
namespace {

using norla::testing::call;

struct Recorder : mcp::AnswerChannel {
  std::vector<mcp::CallOutcome> got;
  void deliver(mcp::CallOutcome o) override { got.push_back(std::move(o)); }
};

class McpCommandsTest : public ::testing::Test {
 protected:
  McpCommandsTest() : runtime_(1, 1), handler_(runtime_) {
    state_->token = "tok";
    state_->port = 5721;
    for (auto& c : mcp_commands([this] { return state_; })) handler_.add(std::move(c));
    log::set_sink([this](log::Level level, std::string_view m) {
      if (level == log::Level::Info) records_.emplace_back(m);
    });
  }
  ~McpCommandsTest() override { log::set_sink(nullptr); }

  mcp::McpState state_ = std::make_shared<mcp::McpShared>();
  runtime::Runtime runtime_;
  CommandHandler handler_;
  std::vector<std::string> records_;
};

TEST_F(McpCommandsTest, InfoReportsTheStateInKeyOrder) {
  auto info = call(handler_, R"({"cmd":"get_mcp_info","args":{}})");
  ASSERT_TRUE(info) << info.error().message;
  EXPECT_EQ(info->dump(), R"({"running":false,"port":5721,"url":"http://127.0.0.1:5721/mcp","token":"tok"})");
  state_->running = true;
  EXPECT_EQ((*call(handler_, R"({"cmd":"get_mcp_info"})"))["running"], true);
}

TEST_F(McpCommandsTest, RegisteringReplacesTheListAndLogsTheCount) {
  auto count = call(handler_, R"({"cmd":"register_mcp_tools","args":{"tools":[
      {"name":"get_item","inputSchema":{"type":"object"},"annotations":{"readOnlyHint":true}},
      {"name":"search_items","description":"Search","inputSchema":{"type":"object"}}]}})");
  ASSERT_TRUE(count) << count.error().message;
  EXPECT_EQ(*count, 2);
  EXPECT_EQ(records_, std::vector<std::string>{"[norla] MCP: webview registered 2 tools"});
  EXPECT_EQ(state_->tools.get("get_item")->at("annotations"), Json({{"readOnlyHint", true}}));

  auto bad =
      call(handler_, R"({"cmd":"register_mcp_tools","args":{"tools":[{"name":"x","inputSchema":{}},{"name":"y"}]}})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "invalid tool schema: tool 1: missing field `inputSchema`");
  EXPECT_EQ(state_->tools.list().size(), 2u) << "the old list stays";

  auto missing = call(handler_, R"({"cmd":"register_mcp_tools","args":{}})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "invalid argument `tools` for command `register_mcp_tools`: missing required key");
  auto wrong = call(handler_, R"({"cmd":"register_mcp_tools","args":{"tools":{}}})");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message,
            "invalid argument `tools` for command `register_mcp_tools`: expected an array, got an object");

  ASSERT_TRUE(call(handler_, R"({"cmd":"register_mcp_tools","args":{"tools":[]}})"));
  EXPECT_TRUE(state_->tools.empty());
}

TEST_F(McpCommandsTest, AResultReachesItsCallOnceAndNeverFails) {
  auto waiter = std::make_shared<Recorder>();
  state_->pending_calls.insert("call-1", waiter);
  auto unknown = call(handler_, R"({"cmd":"mcp_tool_result","args":{"callId":"nobody","ok":true,"payload":"x"}})");
  ASSERT_TRUE(unknown);
  EXPECT_TRUE(unknown->is_null());
  EXPECT_TRUE(waiter->got.empty());

  auto answered = call(handler_, R"({"cmd":"mcp_tool_result","args":{"callId":"call-1","ok":false,"payload":"boom"}})");
  ASSERT_TRUE(answered);
  ASSERT_EQ(waiter->got.size(), 1u);
  EXPECT_EQ(waiter->got[0].kind, mcp::CallOutcome::Kind::Failed);
  EXPECT_EQ(waiter->got[0].text, "boom");
  EXPECT_TRUE(call(handler_, R"({"cmd":"mcp_tool_result","args":{"callId":"call-1","ok":true,"payload":"late"}})"));
  EXPECT_EQ(waiter->got.size(), 1u) << "a late answer does nothing";
  EXPECT_EQ(state_->pending_calls.size(), 0u);

  auto ill_typed = call(handler_, R"({"cmd":"mcp_tool_result","args":{"callId":"call-1","ok":"yes","payload":"x"}})");
  ASSERT_FALSE(ill_typed);
  EXPECT_EQ(ill_typed.error().message,
            "invalid argument `ok` for command `mcp_tool_result`: expected a boolean, got text");
}

// Over the WebKit road an answer past the limit is refused with the same
// text as on the page link: the agent learns why, and the call ends.
TEST_F(McpCommandsTest, AnAnswerPastTheLimitIsToldAsTooLarge) {
  auto waiter = std::make_shared<Recorder>();
  state_->pending_calls.insert("big", waiter);
  std::string payload(platform::kMaxAnswerBytes + 1, 'x');
  Json request = {{"cmd", "mcp_tool_result"}, {"args", {{"callId", "big"}, {"ok", true}, {"payload", payload}}}};
  ASSERT_TRUE(call(handler_, request.dump()));
  ASSERT_EQ(waiter->got.size(), 1u);
  EXPECT_EQ(waiter->got[0].kind, mcp::CallOutcome::Kind::Failed);
  EXPECT_EQ(waiter->got[0].text,
            "answer too large: the tool's answer (33554433 bytes) is more than the 32 MiB an agent "
            "can be sent; ask for less at a time");
}

}  // namespace
}  // namespace norla::app
