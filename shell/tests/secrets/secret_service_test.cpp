#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <unistd.h>

#include <cstdlib>

#include "secrets/api_keys.h"

namespace norla::secrets {
namespace {

// These run against the session's real Secret Service. Without one they fail:
// a keychain that silently isn't there is exactly what they must catch.
class SecretServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr)
        << "no session bus: run under dbus-run-session with gnome-keyring-daemon --unlock (scripts/test does)";
  }
  // Unique per run, so repeated runs in one keyring don't see each other.
  std::string provider(const std::string& name) { return name + "-" + std::to_string(::getpid()); }

  // Looks the item up by its attributes, bypassing our code.
  static bool item_exists(const std::string& account) {
    GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(attributes, (gpointer) "service", (gpointer)kService);
    g_hash_table_insert(attributes, (gpointer) "account", (gpointer)account.c_str());
    GError* error = nullptr;
    GList* found = secret_service_search_sync(nullptr, nullptr, attributes, SECRET_SEARCH_ALL, nullptr, &error);
    g_hash_table_unref(attributes);
    EXPECT_EQ(error, nullptr) << (error ? error->message : "");
    if (error) g_error_free(error);
    bool exists = found != nullptr;
    g_list_free_full(found, g_object_unref);
    return exists;
  }

  std::unique_ptr<Keychain> keychain_ = platform::make_secret_store();
};

TEST_F(SecretServiceTest, AFreshInstallationHasNoKey) {
  auto key = get_api_key(*keychain_, provider("anthropic"));
  ASSERT_TRUE(key.ok()) << "Secret Service unavailable: " << key.error().message;
  EXPECT_FALSE(key->has_value());
}

TEST_F(SecretServiceTest, StoresReplacesAndClearsKeys) {
  const std::string p = provider("openai");
  struct Step {
    std::string write;
    std::optional<std::string> read;
  } steps[] = {
      {"sk-first", "sk-first"}, {"sk-second", "sk-second"}, {"ключ 🔑 with spaces", "ключ 🔑 with spaces"},
      {"", std::nullopt},       {"", std::nullopt},  // deleting a missing item succeeds
  };
  for (const auto& step : steps) {
    auto written = set_api_key(*keychain_, p, step.write);
    ASSERT_TRUE(written.ok()) << written.error().message;
    auto read = get_api_key(*keychain_, p);
    ASSERT_TRUE(read.ok()) << read.error().message;
    EXPECT_EQ(*read, step.read) << "after writing \"" << step.write << "\"";
    EXPECT_EQ(item_exists("api-key-" + p), step.read.has_value());
  }
}

TEST_F(SecretServiceTest, AKeyIsStoredByteForByteEvenWithANulInside) {
  const std::string p = provider("nul");
  for (const std::string& key : {std::string("sk-before\0after", 16), std::string("\0", 1), std::string("end\0", 4)}) {
    ASSERT_TRUE(set_api_key(*keychain_, p, key).ok());
    auto read = get_api_key(*keychain_, p);
    ASSERT_TRUE(read.ok()) << read.error().message;
    ASSERT_TRUE(read->has_value());
    EXPECT_EQ(**read, key) << "stored " << key.size() << " bytes, read " << (*read)->size();
  }
  ASSERT_TRUE(set_api_key(*keychain_, p, "").ok());
}

TEST_F(SecretServiceTest, ProviderNamesAreTakenVerbatim) {
  for (std::string name : {"my provider", "Ünïcode/slash", "a:b"}) {
    const std::string p = provider(name);
    ASSERT_TRUE(set_api_key(*keychain_, p, "k-" + name).ok());
    EXPECT_TRUE(item_exists("api-key-" + p)) << name;
    auto read = get_api_key(*keychain_, p);
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(read->value_or(""), "k-" + name);
    ASSERT_TRUE(set_api_key(*keychain_, p, "").ok());
    EXPECT_FALSE(item_exists("api-key-" + p)) << name;
  }
}

TEST_F(SecretServiceTest, ASecretThatIsNotUtf8IsAnErrorText) {
  const std::string p = provider("binary");
  const std::string account = "api-key-" + p;
  SecretValue* value = secret_value_new("\xff\xfe\x00x", 4, "application/octet-stream");
  GError* error = nullptr;
  SecretSchema schema{};
  schema.name = "com.norla.app.GenericPassword";
  schema.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
  schema.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
  ASSERT_TRUE(secret_password_store_binary_sync(&schema, SECRET_COLLECTION_DEFAULT, "binary", value, nullptr, &error,
                                                "service", kService, "account", account.c_str(), nullptr))
      << (error ? error->message : "");
  secret_value_unref(value);
  auto read = get_api_key(*keychain_, p);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().message, "the stored key for " + account + " is not valid UTF-8 text");
  ASSERT_TRUE(set_api_key(*keychain_, p, "").ok());
}

}  // namespace
}  // namespace norla::secrets
