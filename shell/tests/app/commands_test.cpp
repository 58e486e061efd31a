#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>

#include "app/command_handler.h"
#include "runtime/runtime.h"

namespace norla::app {
namespace {

using namespace std::chrono_literals;

// Collects one answer, from whichever thread gives it.
struct Answer {
  std::promise<Reply> promise;
  std::future<Reply> future = promise.get_future();
  Responder responder() {
    return [this](Reply r) { promise.set_value(std::move(r)); };
  }
  Reply get() {
    if (future.wait_for(5s) != std::future_status::ready) return make_error("no answer");
    return future.get();
  }
};

class CommandHandlerTest : public ::testing::Test {
 protected:
  CommandHandlerTest() : runtime_(2, 4), handler_(runtime_) {
    handler_.add(
        {"get_thing", {{"provider", ArgType::Text}}, CommandKind::Sync, [this](Args& a, const Invocation&) -> Reply {
           ++calls_;
           return Json("thing of " + a.text("provider"));
         }});
    handler_.add({"read_things_library",
                  {{"includeCompleted", ArgType::Boolean}},
                  CommandKind::AsyncBlocking,
                  [this](Args& a, const Invocation&) -> Reply {
                    ++calls_;
                    return Json(a.boolean("includeCompleted"));
                  }});
    handler_.add({"save",
                  {{"defaultName", ArgType::Text}, {"bytes", ArgType::Bytes}},
                  CommandKind::Sync,
                  [](Args& a, const Invocation&) -> Reply {
                    auto& b = a.bytes("bytes");
                    return Json::array({a.text("defaultName"), b.size(), b.empty() ? 0 : b.back()});
                  }});
    handler_.add(
        {"fails", {}, CommandKind::Sync, [](Args&, const Invocation&) -> Reply { return make_error("nope"); }});
  }

  Reply call(std::string_view text) {
    auto request = handler_.parse(text);
    if (!request) return std::move(request).take_error();
    Answer answer;
    std::string name = request->name;
    if (!handler_.handle(std::move(request).value(), {}, answer.responder()))
      return make_error(CommandHandler::not_found(name));
    return answer.get();
  }

  runtime::Runtime runtime_;
  CommandHandler handler_;
  std::atomic<int> calls_{0};
};

TEST_F(CommandHandlerTest, AnswersWithTheResult) {
  auto r = call(R"({"cmd":"get_thing","args":{"provider":"anthropic"}})");
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(*r, Json("thing of anthropic"));
  auto failed = call(R"({"cmd":"fails","args":{}})");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message, "nope");
}

TEST_F(CommandHandlerTest, RefusesBadArgumentsBeforeRunning) {
  struct Case {
    const char* request;
    const char* error;
  };
  const Case cases[] = {
      {R"({"cmd":"get_thing","args":{}})", "invalid argument `provider` for command `get_thing`: missing required key"},
      {R"({"cmd":"get_thing"})", "invalid argument `provider` for command `get_thing`: missing required key"},
      {R"({"cmd":"get_thing","args":{"provider":null}})",
       "invalid argument `provider` for command `get_thing`: expected text, got null"},
      {R"({"cmd":"get_thing","args":{"provider":7}})",
       "invalid argument `provider` for command `get_thing`: expected text, got a number"},
      {R"({"cmd":"read_things_library","args":{"includeCompleted":"true"}})",
       "invalid argument `includeCompleted` for command `read_things_library`: expected a boolean, got text"},
      {R"({"cmd":"save","args":{"defaultName":"a.zip","bytes":[1,256]}})",
       "invalid argument `bytes` for command `save`: expected an array of byte values (0-255)"},
      {R"({"cmd":"save","args":{"defaultName":"a.zip","bytes":[1,-1]}})",
       "invalid argument `bytes` for command `save`: expected an array of byte values (0-255)"},
      {R"({"cmd":"save","args":{"defaultName":"a.zip","bytes":[1,2.5]}})",
       "invalid argument `bytes` for command `save`: expected an array of byte values (0-255)"},
      {R"({"cmd":"save","args":{"defaultName":"a.zip","bytes":[[1]]}})",
       "invalid argument `bytes` for command `save`: expected an array of byte values (0-255)"},
      {R"({"cmd":"save","args":{"defaultName":"a.zip","bytes":"AAEC"}})",
       "invalid argument `bytes` for command `save`: expected an array of byte values (0-255), got text"},
      {R"({"cmd":"get_thing","args":[]})", "malformed request: arguments must be an object"},
  };
  for (const auto& c : cases) {
    auto r = call(c.request);
    ASSERT_FALSE(r.ok()) << c.request;
    EXPECT_EQ(r.error().message, c.error) << c.request;
  }
  EXPECT_EQ(calls_, 0);
  EXPECT_FALSE(call("{not json").ok());
}

TEST_F(CommandHandlerTest, NamesAreExactAndCaseSensitive) {
  for (const char* name : {"Get_Thing", "GET_THING", "get_thing ", "getThing"}) {
    auto r = call(std::string(R"({"cmd":")") + name + R"(","args":{"provider":"x"}})");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, CommandHandler::not_found(name));
  }
  EXPECT_EQ(calls_, 0);
}

TEST_F(CommandHandlerTest, ByteArraysAreDecodedWhetherOrNotTheNameComesFirst) {
  auto first = call(R"({"cmd":"save","args":{"defaultName":"a.zip","bytes":[0,1,255]}})");
  ASSERT_TRUE(first.ok()) << first.error().message;
  EXPECT_EQ(*first, Json::array({"a.zip", 3, 255}));
  auto last = call(R"({"args":{"bytes":[7,8],"defaultName":"b.zip"},"cmd":"save"})");
  ASSERT_TRUE(last.ok()) << last.error().message;
  EXPECT_EQ(*last, Json::array({"b.zip", 2, 8}));
  auto empty = call(R"({"cmd":"save","args":{"defaultName":"c.zip","bytes":[]}})");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, Json::array({"c.zip", 0, 0}));
}

TEST_F(CommandHandlerTest, ByteArgumentsComeOnlyFromTheArgumentsObject) {
  const char* requests[] = {
      R"({"cmd":"save","args":{"defaultName":"a.zip"},"other":{"bytes":[7,8,9]}})",
      R"({"cmd":"save","args":{"defaultName":"a.zip","inner":{"bytes":[7,8,9]}}})",
      R"({"cmd":"save","args":{"defaultName":"a.zip","list":[{"bytes":[7]}]}})",
      R"({"cmd":"save","bytes":[7,8,9],"args":{"defaultName":"a.zip"}})",
      R"({"cmd":"save","args":{"defaultName":"a.zip","bytes":[7,8,9]},"args":{"defaultName":"b.zip"}})",
  };
  for (const char* text : requests) {
    auto r = call(text);
    ASSERT_FALSE(r.ok()) << text << " answered " << r->dump();
    EXPECT_EQ(r.error().message, "invalid argument `bytes` for command `save`: missing required key") << text;
  }
}

TEST_F(CommandHandlerTest, BytesThatTravelledApartReachArrayArgumentsAsArrays) {
  handler_.add({"sum", {{"values", ArgType::Array}}, CommandKind::Sync, [](Args& a, const Invocation&) -> Reply {
                  int total = 0;
                  for (const auto& v : a.json("values")) total += v.get<int>();
                  return Json(total);
                }});
  for (const char* name : {"sum", "save"}) {
    auto request = handler_.parse(std::string(R"({"cmd":")") + name + R"(","args":{"defaultName":"x.zip"}})");
    ASSERT_TRUE(request.ok());
    request->bytes["values"] = {1, 2, 3};
    request->bytes["bytes"] = {4, 5};
    Answer answer;
    ASSERT_TRUE(handler_.handle(std::move(request).value(), {}, answer.responder()));
    auto r = answer.get();
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(*r, std::string(name) == "sum" ? Json(6) : Json::array({"x.zip", 2, 5}));
  }
}

TEST_F(CommandHandlerTest, AsyncCommandsRunConcurrentlyWhileSyncOnesAnswer) {
  std::mutex m;
  std::condition_variable cv;
  int started = 0;
  bool release = false;
  auto gate = [&](Args&, const Invocation&) -> Reply {
    std::unique_lock lock(m);
    ++started;
    cv.notify_all();
    // Each waits until both are inside: only concurrent runs get past this.
    if (!cv.wait_for(lock, 5s, [&] { return started == 2; })) return make_error("not concurrent");
    if (!cv.wait_for(lock, 5s, [&] { return release; })) return make_error("never released");
    return Json("done");
  };
  handler_.add({"slow_a", {}, CommandKind::Async, gate});
  handler_.add({"slow_b", {}, CommandKind::AsyncBlocking, gate});

  Answer a, b;
  ASSERT_TRUE(handler_.handle(*handler_.parse(R"({"cmd":"slow_a"})"), {}, a.responder()));
  ASSERT_TRUE(handler_.handle(*handler_.parse(R"({"cmd":"slow_b"})"), {}, b.responder()));
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return started == 2; }));
  }
  // Both are still running; a sync command answers meanwhile.
  EXPECT_EQ(a.future.wait_for(0s), std::future_status::timeout);
  auto sync = call(R"({"cmd":"get_thing","args":{"provider":"p"}})");
  ASSERT_TRUE(sync.ok());
  EXPECT_EQ(b.future.wait_for(0s), std::future_status::timeout);
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  EXPECT_EQ(*a.get(), Json("done"));
  EXPECT_EQ(*b.get(), Json("done"));
}

}  // namespace
}  // namespace norla::app
