#include "app/app_data.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>

namespace norla::app {
namespace {

namespace fs = std::filesystem;

class AppDataDir : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("norla-appdata-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override {
    ::chmod(root_.c_str(), 0755);
    fs::remove_all(root_);
  }
  fs::path root_;
};

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST_F(AppDataDir, MissingDirectoryIsCreatedWithParentsAndOnlyItsOwnerMayEnter) {
  auto dir = root_ / "a" / "b" / "com.norla.app.beta";
  ASSERT_TRUE(create_app_data_dir(dir).ok());
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_EQ(mode_of(dir), 0700u);
}

TEST_F(AppDataDir, AnOlderOpenDirectoryIsNarrowed) {
  auto dir = root_ / "com.norla.app.beta";
  fs::create_directories(dir);
  ::chmod(dir.c_str(), 0755);
  ASSERT_TRUE(create_app_data_dir(dir).ok());
  EXPECT_EQ(mode_of(dir), 0700u);
}

TEST_F(AppDataDir, ExistingDirectoryAndContentAreUntouched) {
  auto dir = root_ / "com.norla.app.beta";
  fs::create_directories(dir);
  std::ofstream(dir / "mcp_token") << "keep me";
  auto before = fs::last_write_time(dir / "mcp_token");
  ASSERT_TRUE(create_app_data_dir(dir).ok());
  std::ifstream in(dir / "mcp_token");
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, "keep me");
  EXPECT_EQ(fs::last_write_time(dir / "mcp_token"), before);
}

TEST_F(AppDataDir, FailureNamesTheSystemError) {
  std::ofstream(root_ / "file") << "not a directory";
  auto blocked = create_app_data_dir(root_ / "file" / "com.norla.app.beta");
  ASSERT_FALSE(blocked.ok());
  EXPECT_TRUE(blocked.error().message.starts_with("failed to create app data dir: ")) << blocked.error().message;
  EXPECT_GT(blocked.error().message.size(), std::string("failed to create app data dir: ").size());

  auto on_file = create_app_data_dir(root_ / "file");
  ASSERT_FALSE(on_file.ok());
  EXPECT_TRUE(on_file.error().message.starts_with("failed to create app data dir: "));
}

}  // namespace
}  // namespace norla::app
