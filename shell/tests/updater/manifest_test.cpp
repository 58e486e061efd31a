#include "updater/manifest.h"

#include <gtest/gtest.h>

namespace norla::updater {
namespace {

const app::SemVer kRunning = *app::SemVer::parse("0.1.1-beta.4");

std::string platforms_manifest(const std::string& version, const std::string& target = "linux-x86_64") {
  return R"({"version":")" + version + R"(","notes":"Faster lists","pub_date":"2026-05-01T10:00:00Z","platforms":{")" +
         target + R"(":{"url":"https://releases.example/norla.tar.gz","signature":"c2ln"}}})";
}

TEST(Manifest, AnswersWithoutAnUpdate) {
  struct Case {
    const char* why;
    long status;
    std::string body;
  } cases[] = {
      {"204", 204, ""},
      {"the running version", 200, platforms_manifest("0.1.1-beta.4")},
      {"an older version", 200, platforms_manifest("0.1.0")},
      {"an older pre-release", 200, platforms_manifest("0.1.1-beta.3")},
      {"build metadata only", 200, platforms_manifest("0.1.1-beta.4+linux")},
      // Not newer, so the missing package does not matter.
      {"older, for another system", 200, platforms_manifest("0.0.9", "darwin-aarch64")},
  };
  for (const auto& c : cases) {
    auto answer = read_answer(c.status, c.body, kRunning, "linux-x86_64");
    ASSERT_TRUE(answer) << c.why << ": " << answer.error().message;
    EXPECT_FALSE(answer->has_value()) << c.why;
  }
}

TEST(Manifest, ReadsANewerVersionInBothForms) {
  auto keyed = read_answer(200, platforms_manifest("9.9.9"), kRunning, "linux-x86_64");
  ASSERT_TRUE(keyed && *keyed);
  const Update& u = **keyed;
  EXPECT_EQ(u.version.to_string(), "9.9.9");
  EXPECT_EQ(u.notes, "Faster lists");
  EXPECT_EQ(u.pub_date, "2026-05-01T10:00:00Z");
  EXPECT_EQ(u.url, "https://releases.example/norla.tar.gz");
  EXPECT_EQ(u.signature, "c2ln");

  auto flat =
      read_answer(200, R"({"version":"0.1.1","url":"http://127.0.0.1:8080/p.tar.gz","signature":"s","notes":null})",
                  kRunning, "linux-x86_64");
  ASSERT_TRUE(flat && *flat) << (flat ? "" : flat.error().message);
  EXPECT_EQ((*flat)->version.to_string(), "0.1.1");  // the release ranks above its pre-releases
  EXPECT_FALSE((*flat)->notes.has_value());
  EXPECT_EQ((*flat)->url, "http://127.0.0.1:8080/p.tar.gz");
}

TEST(Manifest, RefusesUnusableAnswers) {
  const std::string invalid = "the update manifest is invalid: ";
  struct Case {
    long status;
    std::string body;
    std::string error;
  } cases[] = {
      {500, "", kBadStatusText},
      {404, platforms_manifest("9.9.9"), kBadStatusText},
      {302, "", kBadStatusText},
      {200, "", invalid + "it is not a JSON object"},
      {200, "[1,2]", invalid + "it is not a JSON object"},
      {200, R"({"version":"9.9.9",)", invalid + "it is not a JSON object"},
      {200, R"({"notes":"x"})", invalid + "\"version\" is missing"},
      {200, R"({"version":9})", invalid + "\"version\" is missing"},
      {200, R"({"version":"v9.9.9"})", invalid + "\"v9.9.9\" is not a semantic version"},
      {200, R"({"version":"9.9"})", invalid + "\"9.9\" is not a semantic version"},
      {200, platforms_manifest("9.9.9", "darwin-aarch64"), invalid + "it offers no package for linux-x86_64"},
      {200, R"({"version":"9.9.9","platforms":[]})", invalid + "\"platforms\" is not an object"},
      {200, R"({"version":"9.9.9","platforms":{"linux-x86_64":{"url":"https://a/b"}}})",
       invalid + "the entry for linux-x86_64 has no \"signature\""},
      {200, R"({"version":"9.9.9","signature":"s"})", invalid + "the manifest has no \"url\""},
      {200, R"({"version":"9.9.9","url":"http://evil.example/p.tar.gz","signature":"s"})",
       invalid + "the package address \"http://evil.example/p.tar.gz\" is not https"},
      {200, R"({"version":"9.9.9","url":"file:///etc/passwd","signature":"s"})",
       invalid + "the package address \"file:///etc/passwd\" is not https"},
      {200, R"({"version":"9.9.9","notes":7,"url":"https://a/b","signature":"s"})",
       invalid + "\"notes\" is not a text"},
  };
  for (const auto& c : cases) {
    auto answer = read_answer(c.status, c.body, kRunning, "linux-x86_64");
    ASSERT_FALSE(answer) << c.body;
    EXPECT_EQ(answer.error().message, c.error) << c.body;
  }
}

TEST(Manifest, FetchesOverHttpsOrFromThisMachineOnly) {
  struct Case {
    const char* url;
    bool ok;
  } cases[] = {
      {"https://api.norla.example/desktop/beta/latest.json", true},
      {"http://127.0.0.1:4000/latest.json", true},
      {"http://localhost/latest.json", true},
      {"http://[::1]:8/x", true},
      {"http://127.0.0.1.evil.example/x", false},
      {"http://localhost@evil.example/x", false},
      {"http://api.norla.example/x", false},
      {"https://", false},
      {"ftp://127.0.0.1/x", false},
      {"file:///tmp/x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(fetchable(c.url), c.ok) << c.url;
}

}  // namespace
}  // namespace norla::updater
