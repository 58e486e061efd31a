#include "secrets/keychain.h"

namespace norla::secrets {

Result<std::optional<std::string>> MemoryKeychain::get(const std::string& service, const std::string& account) {
  std::lock_guard lock(mutex_);
  ++calls_;
  auto it = items_.find({service, account});
  if (it == items_.end()) return std::optional<std::string>{};
  return std::optional<std::string>(it->second);
}

Result<void> MemoryKeychain::set(const std::string& service, const std::string& account, const std::string& secret) {
  std::lock_guard lock(mutex_);
  ++calls_;
  items_[{service, account}] = secret;
  return Ok{};
}

Result<void> MemoryKeychain::remove(const std::string& service, const std::string& account) {
  std::lock_guard lock(mutex_);
  ++calls_;
  items_.erase({service, account});
  return Ok{};
}

}  // namespace norla::secrets
