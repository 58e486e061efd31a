#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"
#include "commands/command.h"
#include "platform/platform.h"

namespace norla::files {

// Shows the save dialog (from a blocking worker: the dialog itself runs on the
// main thread) and writes the bytes where the user chose. False on cancel.
Result<bool> save_export_archive(platform::Shell& shell, const std::string& default_name,
                                 const std::vector<uint8_t>& bytes);

// save_export_archive.
std::vector<commands::Command> commands();

}  // namespace norla::files
