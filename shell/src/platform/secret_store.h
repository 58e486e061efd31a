#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/result.h"

namespace norla::platform {

// The desktop keychain: generic-password items addressed by service and
// account. Secrets are kept as their exact bytes; error texts are the
// backend's own descriptions. Calls may block (a keyring prompt): never on
// the main thread.
class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // Null when no item exists.
  virtual Result<std::optional<std::string>> get(const std::string& service, const std::string& account) = 0;
  // Creates or replaces the item.
  virtual Result<void> set(const std::string& service, const std::string& account, const std::string& secret) = 0;
  // Removing an item that does not exist succeeds.
  virtual Result<void> remove(const std::string& service, const std::string& account) = 0;
};

// The backend's keychain (Linux: the Secret Service's default collection).
std::unique_ptr<SecretStore> make_secret_store();

}  // namespace norla::platform
