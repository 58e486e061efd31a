#include "platform/reveal.h"

#include <system_error>

namespace norla::platform {

Result<RevealTarget> reveal_target(const std::filesystem::path& path) {
  namespace fs = std::filesystem;
  const std::string refused = "refused to show \"" + path.string() + "\": ";
  if (path.empty() || !path.is_absolute()) return make_error(refused + "not an absolute path");
  std::error_code ec;
  fs::path item = fs::canonical(path, ec);
  if (ec) return make_error(refused + "nothing is there");
  if (fs::is_directory(item, ec)) return RevealTarget{item, item, false};
  fs::path folder = item.parent_path();
  if (!fs::is_directory(folder, ec)) return make_error(refused + "nothing is there");
  return RevealTarget{item, folder, true};
}

}  // namespace norla::platform
