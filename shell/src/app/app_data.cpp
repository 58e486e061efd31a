#include "app/app_data.h"

#include <cstdlib>
#include <system_error>

namespace norla::app {

std::optional<std::string> process_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

Result<std::filesystem::path> resolve_app_data_dir(const std::string& identifier, const EnvLookup& env) {
  // Relative values are invalid by the XDG rules and are ignored.
  if (auto data = env("XDG_DATA_HOME"); data && !data->empty() && (*data)[0] == '/')
    return std::filesystem::path(*data) / identifier;
  if (auto home = env("HOME"); home && !home->empty() && (*home)[0] == '/')
    return std::filesystem::path(*home) / ".local" / "share" / identifier;
  return make_error("failed to get app data dir");
}

Result<void> create_app_data_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);  // 0777 before the umask
  if (!ec && !std::filesystem::is_directory(dir, ec)) ec = std::make_error_code(std::errc::not_a_directory);
  if (ec) return make_error("failed to create app data dir: " + ec.message());
  return Ok{};
}

}  // namespace norla::app
