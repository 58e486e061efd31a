#include "secrets/api_keys.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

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
  struct Case {
    const char* request;
    const char* error;
  } cases[] = {
      {R"({"cmd":"get_api_key","args":{}})",
       "invalid argument `provider` for command `get_api_key`: missing required key"},
      {R"({"cmd":"get_api_key","args":{"provider":7}})",
       "invalid argument `provider` for command `get_api_key`: expected text, got a number"},
      {R"({"cmd":"set_api_key","args":{"provider":"anthropic"}})",
       "invalid argument `key` for command `set_api_key`: missing required key"},
      {R"({"cmd":"set_api_key","args":{"provider":"anthropic","key":null}})",
       "invalid argument `key` for command `set_api_key`: expected text, got null"},
      {R"({"cmd":"set_api_key","args":{"key":"sk"}})",
       "invalid argument `provider` for command `set_api_key`: missing required key"},
  };
  for (const auto& c : cases) {
    auto r = call(c.request);
    ASSERT_FALSE(r.ok()) << c.request;
    EXPECT_EQ(r.error().message, c.error) << c.request;
  }
  EXPECT_EQ(keychain_->calls(), 0u);
}

// A keychain whose calls wait at a gate, as a keyring prompt would.
class GatedKeychain final : public platform::SecretStore {
 public:
  Result<std::optional<std::string>> get(const std::string&, const std::string&) override {
    wait();
    std::lock_guard lock(mutex_);
    return value_;
  }
  Result<void> set(const std::string&, const std::string&, const std::string& secret) override {
    wait();
    std::lock_guard lock(mutex_);
    if (busy_++) overlapped_ = true;
    value_ = secret;
    --busy_;
    return Ok{};
  }
  Result<void> remove(const std::string&, const std::string&) override { return Ok{}; }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  bool overlapped() {
    std::lock_guard lock(mutex_);
    return overlapped_;
  }

 private:
  void wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return open_; });
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  int busy_ = 0;
  bool overlapped_ = false;
  std::optional<std::string> value_;
};

TEST(ApiKeyWorkerTest, AWaitingKeychainNeverHoldsTheCallerAndTheLastKeyTypedWins) {
  auto keychain = std::make_shared<GatedKeychain>();
  runtime::Runtime runtime(1, 4);
  app::CommandHandler handler(runtime);
  for (auto& c : commands(keychain)) handler.add(std::move(c));
  std::vector<std::future<commands::Reply>> answers;
  const std::string typed = "sk-ant-abcdef";
  // One write per keystroke; every handle() returns at once although the keychain waits.
  for (size_t n = 1; n <= typed.size(); ++n) {
    auto promise = std::make_shared<std::promise<commands::Reply>>();
    answers.push_back(promise->get_future());
    Json request = {{"cmd", "set_api_key"}, {"args", {{"provider", "anthropic"}, {"key", typed.substr(0, n)}}}};
    ASSERT_TRUE(handler.handle(*handler.parse(request.dump()), {},
                               [promise](commands::Reply r) { promise->set_value(std::move(r)); }));
  }
  EXPECT_EQ(answers.front().wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  keychain->open();
  for (auto& a : answers) {
    ASSERT_EQ(a.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(a.get().ok());
  }
  EXPECT_FALSE(keychain->overlapped());
  auto read = get_api_key(*keychain, "anthropic");
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->value_or(""), typed);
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
