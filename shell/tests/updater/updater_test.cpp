#include "updater/updater.h"

#include <gtest/gtest.h>

#include <random>

#include "http_server.h"
#include "kit.h"
#include "updater/install.h"
#include "updater/minisign.h"

namespace norla::updater {
namespace {

using testing::Answer;
using testing::listing;
using testing::TempDir;
namespace fs = std::filesystem;

// An installed 0.1.1-beta.4 payload, a release 9.9.9 signed by Debian's
// minisign and a loopback server offering it.
class UpdaterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    key_ = new testing::MinisignKey();
    other_ = new testing::MinisignKey();
  }
  static void TearDownTestSuite() {
    delete key_;
    delete other_;
  }

  void SetUp() override {
    make_tree(payload_, "0.1.1-beta.4", "old");
    fs::path tree = root_ / "release";
    make_tree(tree, "9.9.9", "new");
    // Random bytes do not compress: the package arrives in many pieces.
    std::string blob(300000, '\0');
    std::mt19937 random(7);
    for (char& c : blob) c = static_cast<char>(random());
    testing::write_text(tree / "blob", blob);
    package_ = root_ / "norla-9.9.9.tar.gz";
    testing::run("tar -C " + testing::quoted(tree) + " -czf " + testing::quoted(package_) + " .");
    fs::remove_all(tree);
    serve_package(testing::read_text(package_));
    offer(key_->sign(package_, "norla 9.9.9"));
  }

  static void make_tree(const fs::path& dir, const std::string& version, const std::string& body) {
    testing::write_text(dir / "norla", "#!/bin/sh\necho " + body + "\n");
    fs::permissions(dir / "norla", fs::perms(0755));
    testing::write_text(dir / kPayloadMarker, R"({"version":")" + version + R"("})");
  }

  void serve_package(std::string bytes, Answer answer = {}) {
    answer.body = std::move(bytes);
    server_.set("/norla.tar.gz", answer);
  }
  void offer(const std::string& signature, const std::string& version = "9.9.9") {
    Json manifest = {
        {"version", version},
        {"notes", "Notes"},
        {"platforms",
         {{std::string(build_target()), {{"url", server_.url("/norla.tar.gz")}, {"signature", signature}}}}}};
    server_.set("/latest.json", {200, manifest.dump()});
  }

  Updater make(std::string public_key = "", uint64_t max_bytes = 512ull << 20) {
    UpdaterOptions o;
    o.endpoint = server_.url("/latest.json");
    o.public_key = public_key.empty() ? key_->public_file() : public_key;
    o.running = *app::SemVer::parse("0.1.1-beta.4");
    o.executable = payload_ / "norla";
    o.max_package_bytes = max_bytes;
    o.progress_interval = std::chrono::milliseconds(0);
    return Updater(o);
  }

  // Checks, installs, and returns the result with the events seen.
  Result<void> install(Updater& updater, std::vector<Json>& events) {
    auto found = updater.check();
    if (!found) return std::move(found).take_error();
    if (found->is_null()) return make_error("no update");
    return updater.download_and_install((*found)["id"].get<uint64_t>(), [&](const Json& e) { events.push_back(e); });
  }

  void expect_old_version_intact() {
    EXPECT_EQ(testing::read_text(payload_ / "norla"), "#!/bin/sh\necho old\n");
    EXPECT_EQ(listing(root_.path()),
              (std::vector<std::string>{"norla", "norla-9.9.9.tar.gz", "norla/norla", "norla/norla-payload.json"}));
  }

  static testing::MinisignKey* key_;
  static testing::MinisignKey* other_;
  TempDir root_;
  fs::path payload_ = root_ / "norla";
  fs::path package_;
  testing::HttpServer server_;
};
testing::MinisignKey* UpdaterTest::key_ = nullptr;
testing::MinisignKey* UpdaterTest::other_ = nullptr;

TEST_F(UpdaterTest, ChecksDescribeTheOfferedVersionOrNothing) {
  Updater updater = make();
  auto found = updater.check();
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_EQ((*found)["version"], "9.9.9");
  EXPECT_EQ((*found)["currentVersion"], "0.1.1-beta.4");
  EXPECT_EQ((*found)["notes"], "Notes");
  EXPECT_TRUE((*found)["date"].is_null());

  server_.set("/latest.json", {204, ""});
  EXPECT_TRUE(updater.check()->is_null());
  // The pending update went with it: the old id installs nothing.
  EXPECT_EQ(updater.download_and_install((*found)["id"].get<uint64_t>(), [](const Json&) {}).error().message,
            "this update is no longer offered; check for updates again");

  server_.set("/latest.json", {503, "busy"});
  EXPECT_EQ(updater.check().error().message, kBadStatusText);

  UpdaterOptions o;
  o.endpoint = "http://127.0.0.1:1/latest.json";  // nothing listens there
  o.running = *app::SemVer::parse("0.1.1-beta.4");
  auto unreachable = Updater(o).check();
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().message.rfind("the download failed: ", 0), 0u) << unreachable.error().message;
}

TEST_F(UpdaterTest, InstallsAVerifiedPackageWithProgressAndKeepsTheOldPayloadUntilTheNextStart) {
  Updater updater = make();
  std::vector<Json> events;
  auto installed = install(updater, events);
  ASSERT_TRUE(installed) << installed.error().message;

  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front()["event"], "Started");
  EXPECT_EQ(events.front()["data"]["contentLength"], fs::file_size(package_));
  EXPECT_EQ(events.back(), Json({{"event", "Finished"}}));
  uint64_t received = 0;
  for (size_t i = 1; i + 1 < events.size(); ++i) {
    EXPECT_EQ(events[i]["event"], "Progress");
    received += events[i]["data"]["chunkLength"].get<uint64_t>();
  }
  EXPECT_EQ(received, fs::file_size(package_));
  EXPECT_GT(events.size(), 3u) << "the package arrived in one piece";

  EXPECT_EQ(testing::read_text(payload_ / "norla"), "#!/bin/sh\necho new\n");
  EXPECT_EQ(fs::file_size(payload_ / "blob"), 300000u);
  EXPECT_EQ(testing::read_text(root_ / ".norla.old" / "norla"), "#!/bin/sh\necho old\n");
  EXPECT_FALSE(fs::exists(root_ / ".norla.download"));
  EXPECT_EQ(updater.start_path(), fs::canonical(payload_ / "norla"));

  // The new version, started, clears what the update left.
  make().remove_leftovers();
  EXPECT_FALSE(fs::exists(root_ / ".norla.old"));
}

TEST_F(UpdaterTest, AnnouncesNoSizeWhenTheServerGivesNone) {
  serve_package(testing::read_text(package_), Answer{200, "", false});
  Updater updater = make();
  std::vector<Json> events;
  ASSERT_TRUE(install(updater, events));
  EXPECT_EQ(events.front(), Json({{"event", "Started"}, {"data", Json::object()}}));
}

TEST_F(UpdaterTest, BadPackagesNeverChangeTheInstalledApp) {
  std::string good = testing::read_text(package_);
  std::string signature = key_->sign(package_, "norla 9.9.9");
  std::string tampered = good;
  tampered[tampered.size() / 2] ^= 0x20;
  fs::path hostile = root_ / "hostile.tar.gz";
  testing::write_tar_gz(hostile, {{"norla", '0', "x", "", 0755}, {"../escape", '0', "pwned"}});
  std::string hostile_bytes = testing::read_text(hostile);
  std::string hostile_signature = key_->sign(hostile, "norla 9.9.9");
  fs::remove(hostile);

  struct Case {
    const char* why;
    std::function<void()> arrange;
    std::string error;
    uint64_t max_bytes = 512ull << 20;
  } cases[] = {
      {"tampered", [&] { serve_package(tampered); }, kBadSignatureText},
      {"truncated by the server",
       [&] {
         serve_package(good, Answer{200, "", true, good.size() / 3});
       },
       "the download failed: transfer closed with " + std::to_string(good.size() - good.size() / 3) +
           " bytes remaining to read"},
      {"oversized", [] {}, "the update is larger than allowed", 1000},
      {"oversized without a size",
       [&] {
         serve_package(good, Answer{200, "", false});
       },
       "the update is larger than allowed", 1000},
      {"signed by another key", [&] { offer(other_->sign(package_)); }, kOtherKeyText},
      {"unsigned", [&] { offer("not a signature"); }, "the update's signature is not a minisign signature"},
      {"missing package",
       [&] {
         server_.set("/norla.tar.gz", {404, "gone"});
       },
       "the update could not be downloaded (status 404)"},
      {"hostile paths",
       [&] {
         serve_package(hostile_bytes);
         offer(hostile_signature);
       },
       "the update package was refused: \"../escape\" points outside the app's folder"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.why);
    serve_package(good);
    offer(signature);
    c.arrange();
    Updater updater = make("", c.max_bytes);
    std::vector<Json> events;
    auto result = install(updater, events);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, c.error);
    expect_old_version_intact();
  }
}

TEST_F(UpdaterTest, AKeyMismatchFailsBeforeAnythingIsDownloaded) {
  Updater updater = make(other_->public_file());
  std::vector<Json> events;
  EXPECT_EQ(install(updater, events).error().message, kOtherKeyText);
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(server_.hits("/norla.tar.gz"), 0);
}

TEST_F(UpdaterTest, ADevelopmentBuildCannotUpdateItself) {
  fs::remove(payload_ / kPayloadMarker);
  Updater updater = make();
  std::vector<Json> events;
  EXPECT_EQ(install(updater, events).error().message,
            "this copy of Norla was not installed from a release package and cannot update itself");
  EXPECT_EQ(server_.hits("/norla.tar.gz"), 0);
}

}  // namespace
}  // namespace norla::updater
