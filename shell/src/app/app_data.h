#pragma once

#include <filesystem>

#include "base/result.h"

namespace norla::app {

// Creates the directory with its parents; an existing one is left as it is.
// Fails with "failed to create app data dir: " and the system error.
Result<void> create_app_data_dir(const std::filesystem::path& dir);

}  // namespace norla::app
