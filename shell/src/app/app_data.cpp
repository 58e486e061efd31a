#include "app/app_data.h"

#include <system_error>

namespace norla::app {

Result<void> create_app_data_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);  // 0777 before the umask
  if (!ec && !std::filesystem::is_directory(dir, ec)) ec = std::make_error_code(std::errc::not_a_directory);
  if (ec) return make_error("failed to create app data dir: " + ec.message());
  // The planner's stored data (WebKit's database files, the token) lives
  // below: only its owner may enter, whatever the files' own modes. An older
  // dir made 0755 is narrowed too. Parents are left as they are.
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace, ec);
  if (ec) return make_error("failed to create app data dir: " + ec.message());
  return Ok{};
}

}  // namespace norla::app
