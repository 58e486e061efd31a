#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/result.h"

namespace norla::app {

using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
std::optional<std::string> process_env(const char* name);

// The per-user application data directory: $XDG_DATA_HOME/<identifier>, or
// ~/.local/share/<identifier>. Fails with "failed to get app data dir".
Result<std::filesystem::path> resolve_app_data_dir(const std::string& identifier, const EnvLookup& env = process_env);

// Creates the directory with its parents; an existing one is left as it is.
// Fails with "failed to create app data dir: " and the system error.
Result<void> create_app_data_dir(const std::filesystem::path& dir);

}  // namespace norla::app
