#pragma once

#include <memory>
#include <string>
#include <vector>

#include "commands/command.h"
#include "secrets/keychain.h"

// The assistant's provider keys, kept in the keychain rather than in the page.
namespace norla::secrets {

inline constexpr const char* kService = "com.norla.app";
inline std::string account_for(const std::string& provider) { return "api-key-" + provider; }

// Null when none is stored.
Result<std::optional<std::string>> get_api_key(Keychain& keychain, const std::string& provider);
// An empty key deletes the item: the shell never stores an empty secret.
Result<void> set_api_key(Keychain& keychain, const std::string& provider, const std::string& key);

// get_api_key, set_api_key: off the main thread, since the keychain may
// prompt the user, and one at a time so that the last key typed wins.
std::vector<commands::Command> commands(std::shared_ptr<Keychain> keychain);

}  // namespace norla::secrets
