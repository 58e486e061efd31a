#include "things/things.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "app/command_handler.h"
#include "runtime/runtime.h"
#include "support/call.h"
#include "support/fake_shell.h"
#include "things/runner.h"

namespace norla::things {
namespace {

namespace fs = std::filesystem;
using norla::testing::FakeShell;
using norla::testing::TempDir;

std::string slurp(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Each test gets a PATH whose first entry holds the stand-in osascript, and
// a temp dir of its own so the runner's private directory can be inspected.
class ThingsRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(bin());
    fs::copy_file(NORLA_STANDIN_OSASCRIPT, bin() / "osascript");
    fs::create_directories(tmp());
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    setenv("PATH", (bin().string() + ":" + old_path_).c_str(), 1);
    setenv("TMPDIR", tmp().c_str(), 1);
    setenv("STANDIN_LOG", log().c_str(), 1);
    setenv("STANDIN_SEEN", (root_.path() / "seen").c_str(), 1);
    for (auto& c : commands()) handler_.add(std::move(c));
  }
  void TearDown() override {
    setenv("PATH", old_path_.c_str(), 1);
    unsetenv("TMPDIR");
  }

  fs::path bin() const { return root_.path() / "bin"; }
  fs::path tmp() const { return root_.path() / "tmp"; }
  fs::path log() const { return root_.path() / "standin.log"; }

  commands::Reply call(const std::string& text) { return norla::testing::call(handler_, text, {&shell_, nullptr}); }

  TempDir root_;
  std::string old_path_;
  FakeShell shell_;
  runtime::Runtime runtime_{1, 2};
  app::CommandHandler handler_{runtime_};
};

TEST_F(ThingsRunnerTest, ProgressArrivesInOrderWhileTheScriptRunsAndBeforeTheAnswer) {
  setenv("STANDIN_MODE", "progress", 1);
  shell_.on_emit = [seen = root_.path() / "seen"](std::string_view, const Json&) { std::ofstream{seen}; };
  auto reply = call(R"({"cmd":"read_things_library","args":{"includeCompleted":true}})");
  ASSERT_TRUE(reply.ok()) << reply.error().message;
  EXPECT_EQ(reply->dump(), R"({"areas":2,"tags":1})");

  std::vector<std::string> events;
  for (auto& [name, payload] : shell_.events()) {
    EXPECT_EQ(name, "things-import-progress");
    events.push_back(payload.dump());
  }
  // Bad JSON, a missing blank and invalid UTF-8 are not progress; CRLF is.
  EXPECT_EQ(events, (std::vector<std::string>{R"({"phase":"areas","done":0,"total":2})",
                                              R"({"phase":"areas","done":2,"total":2})",
                                              R"({"phase":"todos","done":9,"total":9})"}));
  EXPECT_NE(slurp(log()).find("seen-before-answer=yes"), std::string::npos) << slurp(log());
}

TEST_F(ThingsRunnerTest, RunsOsascriptOnAPrivateScriptFileThatIsRemovedAfterwards) {
  setenv("STANDIN_MODE", "stdout", 1);
  setenv("STANDIN_STDOUT", R"({"areas":0,"tags":0,"projects":0,"todos":0,"completed":0})", 1);
  struct Case {
    std::string request;
    std::vector<std::string> script_args;
    std::string first_line;
  } cases[] = {
      {R"({"cmd":"scan_things_library","args":{}})", {}, "// Counts what a read would copy."},
      {R"({"cmd":"read_things_library","args":{"includeCompleted":true}})", {"true"}, "// Reads the whole library"},
      {R"({"cmd":"read_things_library","args":{"includeCompleted":false}})", {"false"}, "// Reads the whole library"},
  };
  for (const auto& c : cases) {
    auto reply = call(c.request);
    ASSERT_TRUE(reply.ok()) << reply.error().message;
    const std::string logged = slurp(log());
    std::string expected_args = "argc=" + std::to_string(3 + c.script_args.size()) + "\narg=-l\narg=JavaScript\n";
    EXPECT_EQ(logged.rfind(expected_args, 0), 0u) << logged;
    for (const auto& a : c.script_args) EXPECT_NE(logged.find("arg=" + a + "\nmode="), std::string::npos) << logged;
    EXPECT_NE(logged.find("mode=600\n"), std::string::npos) << logged;
    EXPECT_NE(logged.find("dirmode=700\n"), std::string::npos) << logged;
    EXPECT_NE(logged.find("name=norla-things-" + std::to_string(::getpid()) + "-" +
                          std::to_string(c.script_args.size()) + ".js\n"),
              std::string::npos)
        << logged;
    EXPECT_NE(logged.find("first=" + c.first_line), std::string::npos) << logged;
    EXPECT_EQ(logged.find("symlink="), std::string::npos);
    const auto dir_line = logged.find("dir=" + tmp().string() + "/norla-things-");
    EXPECT_NE(dir_line, std::string::npos) << logged;
    // Nothing is left behind: neither the file nor its directory.
    EXPECT_TRUE(fs::is_empty(tmp())) << c.request;
  }
}

TEST_F(ThingsRunnerTest, AFailedRunIsExplainedFromItsStandardError) {
  setenv("STANDIN_MODE", "fail", 1);
  setenv("STANDIN_STDERR", "execution error: Error: Error: Application can't be found. (-2700)", 1);
  auto reply = call(R"({"cmd":"scan_things_library","args":{}})");
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().message, "Things doesn't seem to be installed on this Mac.");
  EXPECT_EQ(shell_.events().size(), 1u);
  EXPECT_TRUE(fs::is_empty(tmp()));
}

TEST_F(ThingsRunnerTest, OutputThatIsNoJsonObjectIsRefused) {
  setenv("STANDIN_MODE", "stdout", 1);
  const std::string unreadable = "Things returned something Norla couldn't read.";
  struct Case {
    std::string stdout_text, expected;
  } cases[] = {
      {"[1,2]", unreadable},           {"", unreadable},
      {"not json at all", unreadable}, {"{\"name\":\"\xff\"}", unreadable},
      {"\"text\"", unreadable},        {"\n  {\"areas\": []}  \n\n", R"({"areas":[]})"},
  };
  for (const auto& c : cases) {
    setenv("STANDIN_STDOUT", c.stdout_text.c_str(), 1);
    auto reply = call(R"({"cmd":"scan_things_library","args":{}})");
    EXPECT_EQ(reply.ok() ? reply->dump() : reply.error().message, c.expected) << c.stdout_text;
  }
}

TEST_F(ThingsRunnerTest, SetupFailuresNameWhatWentWrong) {
  setenv("STANDIN_MODE", "stdout", 1);
  setenv("TMPDIR", (root_.path() / "missing").c_str(), 1);
  auto reply = call(R"({"cmd":"scan_things_library","args":{}})");
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().message, "Couldn't prepare the Things reader: No such file or directory");

  setenv("TMPDIR", tmp().c_str(), 1);
  fs::remove(bin() / "osascript");
  setenv("PATH", bin().c_str(), 1);
  reply = call(R"({"cmd":"scan_things_library","args":{}})");
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().message, "Couldn't ask Things for your data: No such file or directory");
  EXPECT_TRUE(fs::is_empty(tmp()));
}

TEST_F(ThingsRunnerTest, ClosingTheWindowEndsARunningScriptWithWhatItStarted) {
  setenv("STANDIN_MODE", "hang", 1);
  std::promise<commands::Reply> answer;
  auto answered = answer.get_future();
  std::thread caller([&] { answer.set_value(call(R"({"cmd":"scan_things_library","args":{}})")); });
  std::string log_text;
  for (int i = 0; i < 400 && log_text.find("grandchild=") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    log_text = slurp(log());
  }
  ASSERT_NE(log_text.find("grandchild="), std::string::npos) << log_text;
  const pid_t helper = std::stoi(log_text.substr(log_text.find("grandchild=") + 11));
  shell_.processes().close();
  const bool ended = answered.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  caller.join();
  ASSERT_TRUE(ended);
  auto reply = answered.get();
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().message, "the window was closed");
  EXPECT_TRUE(fs::is_empty(tmp()));
  // The helper went with it (at most a zombie waiting for init).
  std::string stat;
  for (int i = 0; i < 100; ++i) {
    stat = slurp("/proc/" + std::to_string(helper) + "/stat");
    if (stat.empty() || stat.find(") Z") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(stat.empty() || stat.find(") Z") != std::string::npos) << stat;
}

TEST_F(ThingsRunnerTest, IllTypedArgumentsNeverStartAScript) {
  setenv("STANDIN_MODE", "stdout", 1);
  for (const char* request : {R"({"cmd":"read_things_library","args":{"includeCompleted":"true"}})",
                              R"({"cmd":"read_things_library","args":{}})"}) {
    auto reply = call(request);
    ASSERT_FALSE(reply.ok());
    EXPECT_NE(reply.error().message.find("includeCompleted"), std::string::npos) << reply.error().message;
  }
  EXPECT_FALSE(fs::exists(log()));
}

TEST(CollectProgressTest, SplitsLinesAcrossReadsAndCollectsOnlyOtherText) {
  const std::string long_name(20000, 'n');
  const std::string input =
      "first line\r\n"
      "NORLA-PROGRESS {\"phase\":\"tags\",\"done\":1,\"total\":3}\n"
      "NORLA-PROGRESS {\"phase\":\"" +
      long_name +
      "\"}\r\n"
      "NORLA-PROGRESS\n"
      "NORLA-PROGRESS{\"phase\":\"x\"}\n"
      "NORLA-PROGRESS [broken\n"
      "\t \n"
      "caf\xc3\xa9 ok\n"
      "bad \xc3\x28 bytes\n"
      "last without newline";
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::thread writer([&] {
    // Small writes so lines straddle the reader's buffer boundaries.
    for (std::size_t i = 0; i < input.size(); i += 777)
      (void)!::write(fds[1], input.data() + i, std::min<std::size_t>(777, input.size() - i));
    ::close(fds[1]);
  });
  FakeShell shell;
  std::string collected = collect_progress(shell, fds[0]);
  writer.join();
  EXPECT_EQ(collected,
            "first line\nNORLA-PROGRESS\nNORLA-PROGRESS{\"phase\":\"x\"}\ncaf\xc3\xa9 ok\nlast without newline\n");
  auto events = shell.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].second.dump(), R"({"phase":"tags","done":1,"total":3})");
  EXPECT_EQ(events[1].second["phase"], long_name);
}

TEST(ExplainThingsErrorTest, FirstMatchingRuleWins) {
  const std::string automation =
      "macOS blocked Norla from talking to Things. Open System Settings, go to Privacy & Security → Automation, "
      "allow Norla to control Things, and try again.";
  const std::string missing = "Things doesn't seem to be installed on this Mac.";
  struct Case {
    std::string text, expected;
  } cases[] = {
      {"Not authorized to send Apple events to Things3. (-1743)", automation},
      {"(-1712) timed out, then (-1743)", automation},
      {"Application isn't running. (-600)", "Things didn't respond. Open Things and try again."},
      {"AppleEvent timed out. (-1712)", "Things didn't answer in time. If it's busy, wait a moment and try again."},
      {"Error: (-2700)", missing},
      {"Application CAN'T BE FOUND.", missing},
      {"application Not Found", missing},
      {"", "Couldn't read your Things library. Leave Things open and try again."},
      {"TypeError: undefined is not an object", "Couldn't read your Things library. Leave Things open and try again."},
  };
  for (const auto& c : cases) EXPECT_EQ(explain_things_error(c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace norla::things
