#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "platform/platform.h"

// Runs one of the embedded scripts with osascript and turns its progress lines
// into "things-import-progress" events while it runs.
namespace norla::things {

inline constexpr std::string_view kProgressPrefix = "NORLA-PROGRESS ";
inline constexpr const char* kProgressEvent = "things-import-progress";

// The script's JSON object, or a message for the user.
Result<Json> run_osascript(platform::Shell& shell, std::string_view script, const std::vector<std::string>& args);

// Reads the child's standard error (fd, closed at the end) to its end: emits
// each progress line, returns every other non-blank line followed by "\n".
std::string collect_progress(platform::Shell& shell, int fd);

// The first matching rule's message for a failed run.
std::string explain_things_error(std::string_view stderr_text);

}  // namespace norla::things
