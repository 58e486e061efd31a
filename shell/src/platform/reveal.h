#pragma once

#include <filesystem>

#include "base/result.h"

namespace norla::platform {

// What "show in the file manager" may do with a path from the page: open an
// existing folder, or select an existing file inside its folder. Never a
// file or a program itself.
struct RevealTarget {
  std::filesystem::path item;    // the resolved path
  std::filesystem::path folder;  // the folder to open: the item itself, or the file's folder
  bool select = false;           // a file: select it in `folder` where the file manager can
};

// Refuses relative paths and anything that does not exist.
Result<RevealTarget> reveal_target(const std::filesystem::path& path);

}  // namespace norla::platform
