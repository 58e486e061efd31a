#include "updater/install.h"

#include <gtest/gtest.h>

#include "kit.h"

namespace norla::updater {
namespace {

using testing::listing;
using testing::TempDir;
namespace fs = std::filesystem;

// An installed payload and a package of another version, made with GNU tar
// as the release script makes them.
struct Installed {
  TempDir root;
  Installation installation{root / "norla"};

  explicit Installed(const std::string& version = "0.1.1-beta.4") { make_tree(installation.payload, version, "old"); }

  static void make_tree(const fs::path& dir, const std::string& version, const std::string& body) {
    testing::write_text(dir / "norla", "#!/bin/sh\necho " + body + "\n");
    fs::permissions(dir / "norla", fs::perms(0755));
    testing::write_text(dir / "page-extension" / "libext.so", body);
    testing::write_text(dir / kPayloadMarker, R"({"name":"norla","version":")" + version + R"("})");
  }

  fs::path package(const std::string& version, const std::string& body = "new") {
    fs::path tree = root / ("tree-" + version);
    make_tree(tree, version, body);
    fs::path out = root / ("norla-" + version + ".tar.gz");
    testing::run("tar -C " + testing::quoted(tree) + " -czf " + testing::quoted(out) + " .");
    fs::remove_all(tree);
    return out;
  }

  void expect_untouched() {
    EXPECT_EQ(testing::read_text(installation.executable()), "#!/bin/sh\necho old\n");
    EXPECT_EQ(listing(installation.payload),
              (std::vector<std::string>{"norla", "norla-payload.json", "page-extension", "page-extension/libext.so"}));
    EXPECT_FALSE(fs::exists(installation.staging()));
  }
};

TEST(Install, FindsOnlyPayloadsMadeByARelease) {
  Installed installed;
  auto found = find_installation(installed.installation.executable());
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_EQ(found->payload, fs::canonical(installed.installation.payload));

  TempDir build;
  testing::write_text(build / "norla", "dev build");
  EXPECT_EQ(find_installation(build / "norla").error().message,
            "this copy of Norla was not installed from a release package and cannot update itself");
}

TEST(Install, ExchangesThePayloadAndKeepsTheOldOneBesideIt) {
  Installed installed;
  fs::path package = installed.package("9.9.9");
  ASSERT_TRUE(stage(installed.installation, package, "9.9.9"));
  // Staging changes nothing yet.
  EXPECT_EQ(testing::read_text(installed.installation.executable()), "#!/bin/sh\necho old\n");
  ASSERT_TRUE(fs::exists(installed.installation.staging() / "norla"));
  ASSERT_TRUE(swap_in(installed.installation));

  EXPECT_EQ(testing::read_text(installed.installation.executable()), "#!/bin/sh\necho new\n");
  EXPECT_EQ(testing::read_text(installed.installation.previous() / "norla"), "#!/bin/sh\necho old\n");
  EXPECT_FALSE(fs::exists(installed.installation.staging()));

  remove_leftovers(installed.installation);
  EXPECT_FALSE(fs::exists(installed.installation.previous()));
  EXPECT_EQ(listing(installed.root.path()),
            (std::vector<std::string>{"norla", "norla-9.9.9.tar.gz", "norla/norla", "norla/norla-payload.json",
                                      "norla/page-extension", "norla/page-extension/libext.so"}));
}

TEST(Install, AFailedStagingLeavesTheInstalledPayloadIntact) {
  Installed installed;
  struct Case {
    const char* why;
    std::function<fs::path()> package;
    std::string version;
    std::string error;
  } cases[] = {
      {"another version inside", [&] { return installed.package("9.9.8"); }, "9.9.9",
       "the update package is not the version it was offered as"},
      {"truncated",
       [&] {
         fs::path p = installed.package("9.9.9");
         std::string bytes = testing::read_text(p);
         testing::write_text(p, bytes.substr(0, bytes.size() - 40));
         return p;
       },
       "9.9.9", "the update package is damaged or truncated"},
      {"hostile",
       [&] {
         fs::path p = installed.root / "hostile.tar.gz";
         testing::write_tar_gz(p, {{"norla", '0', "x", "", 0755}, {"../norla/norla", '0', "pwned"}});
         return p;
       },
       "9.9.9", "the update package was refused: \"../norla/norla\" points outside the app's folder"},
      {"no app inside",
       [&] {
         fs::path p = installed.root / "empty.tar.gz";
         testing::write_tar_gz(p, {{kPayloadMarker, '0', R"({"version":"9.9.9"})"}});
         return p;
       },
       "9.9.9", "the update package holds no app to start"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto result = stage(installed.installation, c.package(), c.version);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, c.error);
    installed.expect_untouched();
  }
}

}  // namespace
}  // namespace norla::updater
