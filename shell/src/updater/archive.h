#pragma once

#include <cstdint>
#include <filesystem>

#include "base/result.h"

// Unpacks an update package: a gzip-compressed tar of the installed tree.
// Only regular files, folders and links that stay inside the folder are
// made; everything is written below `into` without ever following a link,
// and each file and folder is synced before this returns.
namespace norla::updater {

struct ExtractLimits {
  uint64_t max_bytes = 2ull << 30;  // the unpacked files together
  uint64_t max_entries = 50000;
};

// `into` must be an existing, empty folder. On failure it may hold part of
// the tree; the caller removes it.
Result<void> extract_package(const std::filesystem::path& archive, const std::filesystem::path& into,
                             const ExtractLimits& limits = {});

}  // namespace norla::updater
