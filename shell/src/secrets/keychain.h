#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/result.h"

namespace norla::secrets {

// Generic-password items addressed by service and account. Secrets are UTF-8
// text; error texts are the backend's own descriptions.
class Keychain {
 public:
  virtual ~Keychain() = default;
  // Null when no item exists.
  virtual Result<std::optional<std::string>> get(const std::string& service, const std::string& account) = 0;
  // Creates or replaces the item.
  virtual Result<void> set(const std::string& service, const std::string& account, const std::string& secret) = 0;
  // Removing an item that does not exist succeeds.
  virtual Result<void> remove(const std::string& service, const std::string& account) = 0;
};

// The Secret Service of the desktop session (gnome-keyring, KeePassXC, ...),
// items in its default collection.
std::unique_ptr<Keychain> make_secret_service_keychain();

// For unit tests only: items live in this object.
class MemoryKeychain final : public Keychain {
 public:
  Result<std::optional<std::string>> get(const std::string& service, const std::string& account) override;
  Result<void> set(const std::string& service, const std::string& account, const std::string& secret) override;
  Result<void> remove(const std::string& service, const std::string& account) override;

  std::size_t calls() const { return calls_; }
  std::size_t size() const { return items_.size(); }

 private:
  std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::string> items_;
  std::size_t calls_ = 0;
};

}  // namespace norla::secrets
