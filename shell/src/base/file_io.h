#pragma once

#include <filesystem>
#include <span>

#include "base/result.h"

namespace norla {

// Creates or truncates the file and writes all of `bytes`; the error text is
// the system's, for the caller to prefix.
Result<void> write_file(const std::filesystem::path& path, std::span<const char> bytes);

}  // namespace norla
