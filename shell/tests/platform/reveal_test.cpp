#include "platform/reveal.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/fake_shell.h"

namespace norla::platform {
namespace {

namespace fs = std::filesystem;

TEST(RevealTargetTest, OpensFoldersSelectsFilesAndRefusesTheRest) {
  norla::testing::TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  fs::create_directory(root / "folder");
  std::ofstream(root / "page.html") << "<p>";
  fs::create_symlink(root / "page.html", root / "link");

  struct Case {
    fs::path path;
    bool ok;
    fs::path folder;
    bool select;
  } cases[] = {
      {root / "folder", true, root / "folder", false},
      {root / "folder/", true, root / "folder", false},
      {root / "page.html", true, root, true},
      {root / "link", true, root, true},
      // The reported case: the parent of this path is a file, never to be opened.
      {root / "page.html" / "child", false, {}, false},
      {root / "page.html" / "..", false, {}, false},
      {root / "missing", false, {}, false},
      {"page.html", false, {}, false},
      {"", false, {}, false},
  };
  for (const auto& c : cases) {
    auto target = reveal_target(c.path);
    ASSERT_EQ(target.ok(), c.ok) << c.path;
    if (!c.ok) {
      EXPECT_EQ(target.error().message.rfind("refused to show \"" + c.path.string() + "\": ", 0), 0u)
          << target.error().message;
      continue;
    }
    EXPECT_EQ(target->folder, c.folder) << c.path;
    EXPECT_EQ(target->select, c.select) << c.path;
    EXPECT_TRUE(fs::is_directory(target->folder)) << c.path;
  }
}

}  // namespace
}  // namespace norla::platform
