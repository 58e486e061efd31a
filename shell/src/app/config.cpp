#include "app/config.h"

#include <initializer_list>
#include <string_view>
#include <utility>
#include <vector>

#include "services/service_config.h"

namespace norla::app {
namespace {

// Directives in the order the policy lists them. Our IPC travels as script
// messages, which the policy does not govern; the app scheme itself is 'self'.
std::string policy(std::initializer_list<std::string_view> extra_connect) {
  std::vector<std::string_view> connect = {"'self'", "https:", "https://api.anthropic.com", "https://api.openai.com"};
  connect.insert(connect.end(), extra_connect);
  const std::pair<std::string_view, std::vector<std::string_view>> directives[] = {
      {"default-src", {"'self'"}},
      {"script-src", {"'self'"}},
      {"style-src", {"'self'", "'unsafe-inline'"}},
      {"img-src", {"'self'", "data:", "blob:"}},
      {"font-src", {"'self'", "data:"}},
      {"connect-src", connect},
      {"object-src", {"'none'"}},
      {"base-uri", {"'self'"}},
      {"form-action", {"'none'"}},
  };
  std::string out;
  for (const auto& [name, sources] : directives) {
    if (!out.empty()) out += "; ";
    out += name;
    for (auto s : sources) {
      out += ' ';
      out += s;
    }
  }
  return out;
}

}  // namespace

std::string production_csp() { return policy({}); }

std::string development_csp() {
  return policy({"http://localhost:1420", "ws://localhost:1420", "ws://localhost:1421", "http://localhost:8787"});
}

Result<AppConfig> build_config(const char* version_text, bool development) {
  auto version = SemVer::parse(version_text);
  if (!version) return make_error(std::string("invalid version \"") + version_text + "\"");

  AppConfig c;
  c.product_name = embedded::kProductName;
  c.version = *version;
  c.identifier = embedded::kIdentifier;
  c.development = development;
  c.dev_url = std::string(embedded::kDevServerOrigin) + "/";
  c.csp = development ? development_csp() : production_csp();
  c.desktop_scheme = "norla-beta";
  c.mobile_scheme = "norla";
  c.update_endpoint = std::string(services::kUpdateHost) + "/desktop/beta/latest.json";
  c.update_pubkey = services::kUpdatePublicKey;

  WindowConfig main;
  main.label = "main";
  main.url = development ? c.dev_url : std::string(embedded::kAppOrigin) + "/index.html";
  main.title = "Norla";
  main.width = 800;
  main.height = 600;
  main.min_width = 400;
  main.min_height = 520;
  main.hidden_title = true;
  main.traffic_light_x = 12;
  main.traffic_light_y = 12;
  c.windows.push_back(std::move(main));
  return c;
}

Result<AppConfig> embedded_config() {
#ifdef NORLA_DEVELOPMENT
  constexpr bool kDevelopment = true;
#else
  constexpr bool kDevelopment = false;
#endif
  return build_config(embedded::kVersion, kDevelopment);
}

}  // namespace norla::app
