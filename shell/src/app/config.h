#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/semver.h"
#include "base/result.h"

namespace norla::app {

struct WindowConfig {
  std::string label;
  std::string url;  // page inside the app scheme, or the development server
  std::string title;
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  bool hidden_title = false;
  int traffic_light_x = 0;
  int traffic_light_y = 0;
};

// Everything the shell needs to start, compiled in; nothing is read from disk.
struct AppConfig {
  std::string product_name;
  SemVer version;
  std::string identifier;
  bool development = false;  // interface from the development server
  std::string dev_url;
  std::string csp;  // policy added to every HTML response
  std::string desktop_scheme;
  std::string mobile_scheme;
  std::string update_endpoint;
  std::string update_pubkey;
  std::vector<WindowConfig> windows;
};

// The production and development content-security policies.
std::string production_csp();
std::string development_csp();

// Builds the embedded configuration; fails only when a compiled-in value is broken.
Result<AppConfig> embedded_config();

// The raw compiled-in values, exposed so tests can check parsing failures.
namespace embedded {
inline constexpr const char* kProductName = "Norla Beta";
inline constexpr const char* kVersion = "0.1.1-beta.4";
inline constexpr const char* kIdentifier = "com.norla.app.beta";
inline constexpr const char* kAppScheme = "norla";
inline constexpr const char* kAppOrigin = "norla://app";
inline constexpr const char* kDevServerOrigin = "http://localhost:1420";
}  // namespace embedded

Result<AppConfig> build_config(const char* version_text, bool development);

}  // namespace norla::app
