#include "updater/archive.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "kit.h"

namespace norla::updater {
namespace {

using testing::listing;
using testing::TarEntry;
using testing::TempDir;
namespace fs = std::filesystem;

// The folder an archive unpacks into, inside a parent whose other content
// must never change.
struct Sandbox {
  TempDir root;
  fs::path into = root / "into";
  fs::path archive = root / "p.tar.gz";
  Sandbox() {
    fs::create_directory(into);
    testing::write_text(root / "outside.txt", "untouched");
  }
};

TEST(Archive, UnpacksATreeMadeByGnuTar) {
  Sandbox box;
  fs::path tree = box.root / "tree";
  std::string deep = "lib/" + std::string(120, 'd') + "/page-extension";
  testing::write_text(tree / "norla", "#!/bin/sh\necho hi\n");
  fs::permissions(tree / "norla", fs::perms(0755));
  testing::write_text(tree / deep / "libext.so", "elf");
  testing::write_text(tree / "norla-payload.json", R"({"version":"9.9.9"})");
  fs::create_directory_symlink(deep, tree / "ext");
  ASSERT_EQ(testing::run("tar -C " + testing::quoted(tree) + " -czf " + testing::quoted(box.archive) + " ."), 0);

  auto result = extract_package(box.archive, box.into);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(listing(box.into), listing(tree));
  EXPECT_EQ(testing::read_text(box.into / deep / "libext.so"), "elf");
  EXPECT_TRUE(fs::status(box.into / "norla").permissions() == fs::perms(0755));
  EXPECT_EQ(fs::read_symlink(box.into / "ext"), deep);
}

TEST(Archive, RefusesHostileEntriesAndWritesNothingOutside) {
  struct Case {
    const char* why;
    std::vector<TarEntry> entries;
    std::string error;
  };
  const std::string refused = "the update package was refused: ";
  std::vector<Case> cases = {
      {"parent path", {{"../evil", '0', "x"}}, refused + "\"../evil\" points outside the app's folder"},
      {"deep parent path",
       {{"a/b/../../../evil", '0', "x"}},
       refused + "\"a/b/../../../evil\" points outside the app's folder"},
      {"absolute path", {{"/tmp/evil", '0', "x"}}, refused + "\"/tmp/evil\" points outside the app's folder"},
      {"link out", {{"l", '2', "", "../../etc"}}, refused + "the link \"l\" points outside the app's folder"},
      {"absolute link", {{"l", '2', "", "/etc/passwd"}}, refused + "the link \"l\" points outside the app's folder"},
      {"link climbing from a folder",
       {{"a/l", '2', "", "../.."}},
       refused + "the link \"a/l\" points outside the app's folder"},
      {"hard link out", {{"h", '1', "", "../outside.txt"}}, refused + "the link \"h\" points outside the app's folder"},
      {"write through an inside link",
       {{"sub/", '5'}, {"d", '2', "", "sub"}, {"d/x", '0', "x"}},
       refused + "\"d/x\" lies behind a link"},
      {"write through a link out",
       {{"d", '2', "", "."}, {"d/../x", '0', "x"}},
       refused + "\"d/../x\" points outside the app's folder"},
      {"character device", {{"tty", '3'}}, refused + "\"tty\" is a device, pipe or other special file"},
      {"block device", {{"sda", '4'}}, refused + "\"sda\" is a device, pipe or other special file"},
      {"pipe", {{"fifo", '6'}}, refused + "\"fifo\" is a device, pipe or other special file"},
      {"twice", {{"a", '0', "1"}, {"a", '0', "2"}}, refused + "\"a\" appears twice"},
      {"a file over a link", {{"l", '2', "", "x"}, {"l", '0', "2"}}, refused + "\"l\" appears twice"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Sandbox box;
    testing::write_tar_gz(box.archive, c.entries);
    auto before = listing(box.root.path());
    auto result = extract_package(box.archive, box.into);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, c.error);
    // Nothing appeared beside the folder, and nothing beside it changed.
    for (const auto& path : listing(box.root.path())) {
      if (path.rfind("into", 0) == 0) continue;
      EXPECT_NE(std::find(before.begin(), before.end(), path), before.end()) << path;
    }
    EXPECT_EQ(testing::read_text(box.root / "outside.txt"), "untouched");
  }
}

TEST(Archive, RefusesDamagedAndOversizedArchives) {
  const std::string damaged = "the update package is damaged or truncated";
  {
    Sandbox box;  // cut in the middle of a file's data
    testing::write_tar_gz(box.archive, {{"big", '0', std::string(100000, 'b')}});
    std::string bytes = testing::read_text(box.archive);
    testing::write_text(box.archive, bytes.substr(0, bytes.size() / 2));
    EXPECT_EQ(extract_package(box.archive, box.into).error().message, damaged);
  }
  {
    Sandbox box;  // not a tar at all
    testing::write_text(box.archive, std::string(2000, 'z'));
    EXPECT_EQ(extract_package(box.archive, box.into).error().message, damaged);
  }
  {
    Sandbox box;
    testing::write_tar_gz(box.archive, {{"a", '0', std::string(3000, 'a')}, {"b", '0', std::string(3000, 'b')}});
    ExtractLimits limits;
    limits.max_bytes = 5000;
    EXPECT_EQ(extract_package(box.archive, box.into, limits).error().message,
              "the update package was refused: it unpacks to more than the allowed size");
    Sandbox again;
    std::filesystem::copy_file(box.archive, again.archive);
    limits = {};
    limits.max_entries = 1;
    EXPECT_EQ(extract_package(again.archive, again.into, limits).error().message,
              "the update package was refused: it holds too many entries");
  }
}

TEST(Archive, DropsSetIdBitsAndKeepsFilesReadableByTheOwner) {
  Sandbox box;
  testing::write_tar_gz(box.archive, {{"suid", '0', "x", "", 04755}, {"locked", '0', "y", "", 0000}});
  ASSERT_TRUE(extract_package(box.archive, box.into));
  EXPECT_EQ(fs::status(box.into / "suid").permissions(), fs::perms(0755));
  EXPECT_EQ(fs::status(box.into / "locked").permissions(), fs::perms(0600));
}

}  // namespace
}  // namespace norla::updater
