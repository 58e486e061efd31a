#include "secrets/api_keys.h"

#include <gtest/gtest.h>

#include <future>

#include "app/command_handler.h"
#include "runtime/runtime.h"

namespace norla::secrets {
namespace {

// The commands as the page reaches them, over a keychain held in memory.
class ApiKeyCommandsTest : public ::testing::Test {
 protected:
  ApiKeyCommandsTest() : runtime_(1, 1), handler_(runtime_) {
    for (auto& c : commands(keychain_)) handler_.add(std::move(c));
  }

  commands::Reply call(const std::string& text) {
    auto request = handler_.parse(text);
    if (!request) return std::move(request).take_error();
    std::promise<commands::Reply> answer;
    EXPECT_TRUE(
        handler_.handle(std::move(request).value(), {}, [&](commands::Reply r) { answer.set_value(std::move(r)); }));
    return answer.get_future().get();
  }

  std::shared_ptr<MemoryKeychain> keychain_ = std::make_shared<MemoryKeychain>();
  runtime::Runtime runtime_;
  app::CommandHandler handler_;
};

TEST_F(ApiKeyCommandsTest, IllTypedArgumentsNeverReachTheKeychain) {
  const char* requests[] = {
      R"({"cmd":"get_api_key","args":{}})",
      R"({"cmd":"get_api_key","args":{"provider":7}})",
      R"({"cmd":"set_api_key","args":{"provider":"anthropic"}})",
      R"({"cmd":"set_api_key","args":{"provider":"anthropic","key":null}})",
  };
  for (const char* text : requests) {
    auto r = call(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_NE(
        r.error().message.find(std::string(text).find("get_") != std::string::npos ? "get_api_key" : "set_api_key"),
        std::string::npos)
        << r.error().message;
  }
  EXPECT_EQ(keychain_->calls(), 0u);
}

TEST_F(ApiKeyCommandsTest, AnswersTheKeyOrNullAndStoresNoEmptySecret) {
  EXPECT_EQ(call(R"({"cmd":"get_api_key","args":{"provider":"anthropic"}})")->dump(), "null");
  EXPECT_EQ(call(R"({"cmd":"set_api_key","args":{"provider":"anthropic","key":"sk-ant"}})")->dump(), "null");
  EXPECT_EQ(call(R"({"cmd":"get_api_key","args":{"provider":"anthropic"}})")->dump(), R"("sk-ant")");
  EXPECT_EQ(call(R"({"cmd":"set_api_key","args":{"provider":"anthropic","key":""}})")->dump(), "null");
  EXPECT_EQ(keychain_->size(), 0u);
  EXPECT_EQ(call(R"({"cmd":"get_api_key","args":{"provider":"anthropic"}})")->dump(), "null");
}

}  // namespace
}  // namespace norla::secrets
