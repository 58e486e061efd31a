#include "secrets/api_keys.h"

namespace norla::secrets {

Result<std::optional<std::string>> get_api_key(Keychain& keychain, const std::string& provider) {
  return keychain.get(kService, account_for(provider));
}

Result<void> set_api_key(Keychain& keychain, const std::string& provider, const std::string& key) {
  if (key.empty()) return keychain.remove(kService, account_for(provider));
  return keychain.set(kService, account_for(provider), key);
}

std::vector<commands::Command> commands(std::shared_ptr<Keychain> keychain) {
  using commands::Args;
  using commands::ArgType;
  using commands::Invocation;
  return {
      {"get_api_key",
       {{"provider", ArgType::Text}},
       commands::CommandKind::AsyncSerial,
       [keychain](Args& args, const Invocation&) -> commands::Reply {
         auto key = NORLA_TRY(get_api_key(*keychain, args.text("provider")));
         return key ? Json(*key) : Json(nullptr);
       }},
      {"set_api_key",
       {{"provider", ArgType::Text}, {"key", ArgType::Text}},
       commands::CommandKind::AsyncSerial,
       [keychain](Args& args, const Invocation&) -> commands::Reply {
         NORLA_TRY(set_api_key(*keychain, args.text("provider"), args.text("key")));
         return Json(nullptr);
       }},
  };
}

}  // namespace norla::secrets
