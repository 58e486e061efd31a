#include "files/save_archive.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "app/command_handler.h"
#include "runtime/runtime.h"
#include "support/call.h"
#include "support/fake_shell.h"

namespace norla::files {
namespace {

namespace fs = std::filesystem;
using norla::testing::FakeShell;
using norla::testing::TempDir;

class SaveArchiveTest : public ::testing::Test {
 protected:
  SaveArchiveTest() {
    for (auto& c : commands()) handler_.add(std::move(c));
  }
  commands::Reply call(const std::string& text) { return norla::testing::call(handler_, text, {&shell_, nullptr}); }

  TempDir dir_;
  FakeShell shell_;
  runtime::Runtime runtime_{1, 2};
  app::CommandHandler handler_{runtime_};
};

TEST_F(SaveArchiveTest, WritesTheBytesWhereTheUserChose) {
  const fs::path target = dir_.path() / "chosen.zip";
  std::ofstream(target) << "an older, longer file that must be truncated";
  shell_.next_choice = std::optional<fs::path>(target);
  auto reply = call(R"({"cmd":"save_export_archive","args":{"defaultName":"norla-export-2026-12-15.zip",)"
                    R"("bytes":[80,75,3,4,0,255]}})");
  ASSERT_TRUE(reply.ok()) << reply.error().message;
  EXPECT_EQ(*reply, Json(true));
  std::ifstream in(target, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  EXPECT_EQ(s.str(), std::string("PK\x03\x04\x00\xff", 6));
  ASSERT_EQ(shell_.dialogs.size(), 1u);
  EXPECT_EQ(shell_.dialogs[0].filter_name, "Norla archive");
  EXPECT_EQ(shell_.dialogs[0].extension, "zip");
  EXPECT_EQ(shell_.dialogs[0].proposed_name, "norla-export-2026-12-15.zip");
}

TEST_F(SaveArchiveTest, AnswersFalseOrTheFailureText) {
  struct Case {
    platform::SaveChoice choice;
    std::string expected;
  } cases[] = {
      {std::optional<fs::path>{}, "false"},
      {make_error("invalid save path: sftp://host/x.zip is not a local file"),
       "invalid save path: sftp://host/x.zip is not a local file"},
      {std::optional<fs::path>(dir_.path() / "gone" / "x.zip"), "write failed: No such file or directory"},
      {std::optional<fs::path>(dir_.path()), "write failed: Is a directory"},
  };
  for (auto& c : cases) {
    shell_.next_choice = c.choice;
    auto reply = call(R"({"cmd":"save_export_archive","args":{"defaultName":"a.zip","bytes":[1]}})");
    EXPECT_EQ(reply.ok() ? reply->dump() : reply.error().message, c.expected);
  }
}

TEST_F(SaveArchiveTest, RefusesBytesThatAreNotBytesBeforeShowingTheDialog) {
  for (const char* bytes : {"[1,256]", "[1,-1]", "[1.5]", "[\"1\"]", "\"PK\"", "[[1]]", "[true]", "null"}) {
    auto reply =
        call(std::string(R"({"cmd":"save_export_archive","args":{"defaultName":"a.zip","bytes":)") + bytes + "}}");
    ASSERT_FALSE(reply.ok()) << bytes;
    EXPECT_NE(reply.error().message.find("bytes"), std::string::npos) << reply.error().message;
    EXPECT_NE(reply.error().message.find("save_export_archive"), std::string::npos) << reply.error().message;
  }
  EXPECT_TRUE(shell_.dialogs.empty());
}

}  // namespace
}  // namespace norla::files
