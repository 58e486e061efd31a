#include "platform/uploads.h"

#include <gtest/gtest.h>

namespace norla::platform {
namespace {

using namespace std::chrono_literals;
using Refs = std::vector<std::pair<std::string, std::string>>;

struct FakeClock {
  std::chrono::steady_clock::time_point now{};
  UploadAssembler::Clock clock() {
    return [this] { return now; };
  }
};

TEST(UploadAssemblerTest, JoinsPiecesAndHandsThemToTheRequestThatNamesThem) {
  UploadAssembler uploads;
  // "AAEC/w==" is 0 1 2 255; pieces may end anywhere in a quantum.
  ASSERT_TRUE(uploads.add("upload-1", "AAE").ok());
  ASSERT_TRUE(uploads.add("upload-1", "C/w==").ok());
  ASSERT_TRUE(uploads.add("upload-2", "Bw==").ok());
  EXPECT_EQ(uploads.bytes(), 5u);
  auto taken = uploads.take(Refs{{"bytes", "upload-1"}, {"other", "upload-2"}});
  ASSERT_TRUE(taken.ok()) << taken.error().message;
  EXPECT_EQ((*taken)["bytes"], (std::vector<uint8_t>{0, 1, 2, 255}));
  EXPECT_EQ((*taken)["other"], (std::vector<uint8_t>{7}));
  EXPECT_EQ(uploads.count(), 0u);
  EXPECT_EQ(uploads.bytes(), 0u);
  // Claimed once only.
  EXPECT_FALSE(uploads.take(Refs{{"bytes", "upload-1"}}).ok());
}

TEST(UploadAssemblerTest, RefusesMalformedPiecesAndUnknownIds) {
  UploadAssembler uploads;
  struct Case {
    const char* id;
    const char* piece;
  } bad[] = {{"", "AAEC"}, {"u", "AA*C"}, {"u", "AA EC"}};
  for (const auto& c : bad) {
    auto added = uploads.add(c.id, c.piece);
    ASSERT_FALSE(added.ok()) << c.id << " " << c.piece;
    EXPECT_EQ(added.error().message, "malformed request");
  }
  EXPECT_EQ(uploads.count(), 0u);
  ASSERT_TRUE(uploads.add("known", "AAEC").ok());
  auto taken = uploads.take(Refs{{"a", "known"}, {"b", "unknown"}});
  ASSERT_FALSE(taken.ok());
  EXPECT_EQ(taken.error().message, "malformed request");
  // What the failed request named is freed with it.
  EXPECT_EQ(uploads.count(), 0u);
}

TEST(UploadAssemblerTest, OverTheCapEverythingIsDropped) {
  UploadAssembler uploads(6);
  ASSERT_TRUE(uploads.add("a", "AAEC").ok());  // 3 bytes
  ASSERT_TRUE(uploads.add("b", "AAEC").ok());  // 6
  auto added = uploads.add("a", "AAEC");       // 9 > 6
  ASSERT_FALSE(added.ok());
  EXPECT_EQ(added.error().message, "the request is too large");
  EXPECT_EQ(uploads.count(), 0u);
  EXPECT_EQ(uploads.bytes(), 0u);
  EXPECT_TRUE(uploads.add("c", "AAEC").ok());
}

TEST(UploadAssemblerTest, UnclaimedUploadsAreFreedAfterAWhile) {
  FakeClock time;
  UploadAssembler uploads(UploadAssembler::kMaxBytes, time.clock());
  ASSERT_TRUE(uploads.add("forgotten", "AAEC").ok());
  time.now += 60s;
  ASSERT_TRUE(uploads.add("recent", "AAEC").ok());
  time.now += UploadAssembler::kUnclaimedFor - 30s;
  ASSERT_TRUE(uploads.add("recent", "AAEC").ok());  // still growing: kept
  EXPECT_EQ(uploads.count(), 1u);
  EXPECT_EQ(uploads.bytes(), 6u);
  EXPECT_FALSE(uploads.take(Refs{{"x", "forgotten"}}).ok());
}

TEST(UploadAssemblerTest, ClearingForgetsEverything) {
  UploadAssembler uploads;
  ASSERT_TRUE(uploads.add("a", "AAEC").ok());
  uploads.clear();
  EXPECT_EQ(uploads.count(), 0u);
  EXPECT_FALSE(uploads.take(Refs{{"x", "a"}}).ok());
}

}  // namespace
}  // namespace norla::platform
