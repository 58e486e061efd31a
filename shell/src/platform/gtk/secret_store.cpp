#include "platform/secret_store.h"

#include <libsecret/secret.h>

#include "base/utf8.h"

namespace norla::platform {
namespace {

// Items carry the service and account as attributes, like a generic password
// in the macOS keychain.
const SecretSchema* schema() {
  static const SecretSchema s = [] {
    SecretSchema v{};
    v.name = "com.norla.app.GenericPassword";
    v.flags = SECRET_SCHEMA_NONE;
    v.attributes[0].name = "service";
    v.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    v.attributes[1].name = "account";
    v.attributes[1].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    return v;
  }();
  return &s;
}

Error take(GError* error, const char* fallback) {
  std::string message = error && error->message ? error->message : fallback;
  if (error) g_error_free(error);
  return make_error(message);
}

class SecretServiceStore final : public SecretStore {
 public:
  Result<std::optional<std::string>> get(const std::string& service, const std::string& account) override {
    GError* error = nullptr;
    SecretValue* value = secret_password_lookup_binary_sync(schema(), nullptr, &error, "service", service.c_str(),
                                                            "account", account.c_str(), nullptr);
    if (error) return take(error, "the keychain could not be read");
    if (!value) return std::optional<std::string>{};
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    std::string secret(bytes ? bytes : "", bytes ? length : 0);
    secret_value_unref(value);
    if (!valid_utf8(secret)) return make_error("the stored key for " + account + " is not valid UTF-8 text");
    return std::optional<std::string>(std::move(secret));
  }

  Result<void> set(const std::string& service, const std::string& account, const std::string& secret) override {
    GError* error = nullptr;
    const std::string label = service + " (" + account + ")";
    // The exact bytes, length included: a NUL inside the key must not cut it short.
    SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
    gboolean stored =
        secret_password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value, nullptr, &error,
                                          "service", service.c_str(), "account", account.c_str(), nullptr);
    secret_value_unref(value);
    if (!stored || error) return take(error, "the keychain refused the key");
    return Ok{};
  }

  Result<void> remove(const std::string& service, const std::string& account) override {
    GError* error = nullptr;
    // False without an error means there was nothing to remove.
    secret_password_clear_sync(schema(), nullptr, &error, "service", service.c_str(), "account", account.c_str(),
                               nullptr);
    if (error) return take(error, "the keychain could not remove the key");
    return Ok{};
  }
};

}  // namespace

std::unique_ptr<SecretStore> make_secret_store() { return std::make_unique<SecretServiceStore>(); }

}  // namespace norla::platform
