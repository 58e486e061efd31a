#include "updater/minisign.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include "kit.h"
#include "services/service_config.h"

namespace norla::updater {
namespace {

using testing::MinisignKey;
using testing::TempDir;

std::string base64_of(const std::string& text) {
  std::string out(sodium_base64_ENCODED_LEN(text.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

std::span<const uint8_t> bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

class MinisignTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    key_ = new MinisignKey();
    other_ = new MinisignKey();
  }
  static void TearDownTestSuite() {
    delete key_;
    delete other_;
  }
  void SetUp() override {
    package_ = dir_ / "norla.tar.gz";
    testing::write_text(package_, std::string(200000, 'x') + "the payload");
  }
  PublicKey key() const { return *parse_public_key(key_->public_line()); }

  static MinisignKey* key_;
  static MinisignKey* other_;
  TempDir dir_;
  std::filesystem::path package_;
};
MinisignKey* MinisignTest::key_ = nullptr;
MinisignKey* MinisignTest::other_ = nullptr;

TEST_F(MinisignTest, SignaturesOfBothKindsVerifyInMemoryAndFromTheFile) {
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy Ed" : "prehashed ED");
    auto signature = parse_signature(key_->sign(package_, "norla 9.9.9", legacy));
    ASSERT_TRUE(signature) << signature.error().message;
    EXPECT_EQ(signature->prehashed, !legacy);
    EXPECT_EQ(signature->trusted_comment, "norla 9.9.9");
    EXPECT_TRUE(verify_file(key(), *signature, package_));
    EXPECT_TRUE(verify(key(), *signature, bytes(testing::read_text(package_))));
  }
}

TEST_F(MinisignTest, ATamperedPackageFailsForBothKinds) {
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy Ed" : "prehashed ED");
    auto signature = *parse_signature(key_->sign(package_, "release", legacy));
    std::string content = testing::read_text(package_);
    std::filesystem::path tampered = dir_ / "tampered";
    content[100000] ^= 1;
    testing::write_text(tampered, content);
    auto result = verify_file(key(), signature, tampered);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, kBadSignatureText);
    // A truncated download is a tampered package too.
    testing::write_text(tampered, testing::read_text(package_).substr(0, 1000));
    EXPECT_EQ(verify_file(key(), signature, tampered).error().message, kBadSignatureText);
  }
}

TEST_F(MinisignTest, ATamperedTrustedCommentFails) {
  std::string text = key_->sign(package_, "norla 9.9.9");
  size_t at = text.find("norla 9.9.9");
  text.replace(at, 11, "norla 9.9.8");
  auto signature = parse_signature(text);
  ASSERT_TRUE(signature);
  auto result = verify_file(key(), *signature, package_);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, kBadCommentText);
}

TEST_F(MinisignTest, AnotherKeysSignatureIsRefusedByItsKeyIdAndBySignatureWhenTheIdIsForged) {
  auto foreign = *parse_signature(other_->sign(package_));
  EXPECT_EQ(verify_file(key(), foreign, package_).error().message, kOtherKeyText);
  foreign.key_id = key().key_id;
  EXPECT_EQ(verify_file(key(), foreign, package_).error().message, kBadSignatureText);
}

TEST_F(MinisignTest, KeysAndSignaturesAreReadInEveryFormTheyTravelIn) {
  PublicKey expected = key();
  for (const std::string& form : {key_->public_line(), key_->public_file(), base64_of(key_->public_file())}) {
    auto parsed = parse_public_key(form);
    ASSERT_TRUE(parsed) << form;
    EXPECT_EQ(parsed->key_id, expected.key_id);
    EXPECT_EQ(parsed->key, expected.key);
  }
  std::string text = key_->sign(package_);
  auto wrapped = parse_signature(base64_of(text));
  ASSERT_TRUE(wrapped);
  EXPECT_TRUE(verify_file(key(), *wrapped, package_));
  // Windows line ends, as a signature pasted by hand may have.
  std::string crlf;
  for (char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  EXPECT_TRUE(verify_file(key(), *parse_signature(crlf), package_));
}

TEST_F(MinisignTest, TheBuildsOwnKeyIsAMinisignKey) { EXPECT_TRUE(parse_public_key(services::kUpdatePublicKey)); }

TEST(MinisignParse, BrokenKeysAndSignaturesAreRefusedWithAClearText) {
  for (std::string_view key : {"", "RWQ", "not base64 at all !!", "dW50cnVzdGVkIGNvbW1lbnQ6", "untrusted comment: x"})
    EXPECT_EQ(parse_public_key(key).error().message, "the update key is not a minisign public key") << key;
  std::string good_first =
      "RUT9XsEcrtKW0xVe7l+oC2uQkoyxMc83yjr1xxiJJVuQlVl8nAHN3MavFeAWjALqfCdGTUXzE6jSQFYd3Yl2TINxcHW/ya2tywc=";
  std::string global = "iEeRYczi78ULGaUA466rp5x05XFFEaueL2OrYG3zt9Dn7iZEeL4YQ52keQR1eHHz260YxTdlWrvpS0Duj1ESAQ==";
  const std::string kNotASignature = "the update's signature is not a minisign signature";
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"", kNotASignature},
      {"untrusted comment: a\n" + good_first + "\ntrusted comment: t\n", kNotASignature},
      {"untrusted comment: a\n" + good_first + "\nno trusted comment\n" + global, kNotASignature},
      {"untrusted comment: a\nRUT9\ntrusted comment: t\n" + global, kNotASignature},
      {"untrusted comment: a\n" + good_first + "\ntrusted comment: t\nshort", kNotASignature},
      // The first two bytes name the algorithm: "EX" is none of ours.
      {"untrusted comment: "
       "a\nRVj9XsEcrtKW0xVe7l+oC2uQkoyxMc83yjr1xxiJJVuQlVl8nAHN3MavFeAWjALqfCdGTUXzE6jSQFYd3Yl2TINxcHW/"
       "ya2tywc=\ntrusted comment: t\n" +
           global,
       "the update's signature uses an unknown algorithm"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_signature(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error().message, c.error) << c.text;
  }
}

}  // namespace
}  // namespace norla::updater
