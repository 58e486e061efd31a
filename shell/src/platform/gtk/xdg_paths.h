#pragma once

#include <filesystem>
#include <string>

#include "base/env.h"
#include "base/result.h"

namespace norla::platform::gtk {

// The per-user application data directory: $XDG_DATA_HOME/<identifier>, or
// ~/.local/share/<identifier>. Fails with "failed to get app data dir".
Result<std::filesystem::path> xdg_data_dir(const std::string& identifier, const EnvLookup& env = process_env);

}  // namespace norla::platform::gtk
