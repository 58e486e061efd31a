#include "platform/gtk/xdg_paths.h"

#include "platform/app_shell.h"

namespace norla::platform {

namespace gtk {

Result<std::filesystem::path> xdg_data_dir(const std::string& identifier, const EnvLookup& env) {
  // Relative values are invalid by the XDG rules and are ignored.
  if (auto data = env("XDG_DATA_HOME"); data && !data->empty() && (*data)[0] == '/')
    return std::filesystem::path(*data) / identifier;
  if (auto home = env("HOME"); home && !home->empty() && (*home)[0] == '/')
    return std::filesystem::path(*home) / ".local" / "share" / identifier;
  return make_error("failed to get app data dir");
}

}  // namespace gtk

Result<std::filesystem::path> app_data_dir(const std::string& identifier) { return gtk::xdg_data_dir(identifier); }

}  // namespace norla::platform
