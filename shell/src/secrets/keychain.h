#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/result.h"
#include "platform/secret_store.h"

namespace norla::secrets {

// The keychain the commands use: the platform's, or an in-memory one in tests.
using Keychain = platform::SecretStore;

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
