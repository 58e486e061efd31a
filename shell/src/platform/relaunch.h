#pragma once

#include <chrono>
#include <filesystem>

#include "base/result.h"

// The process facility's relaunch. The new process starts detached, in a
// session of its own, and first waits for this one to end: the single
// instance's name on the bus and the agents' port are free by then.
namespace norla::platform {

// Starts `executable` without arguments; call as the last thing before exit.
Result<void> start_successor(const std::filesystem::path& executable);

// At the very start: when this process was started by start_successor, waits
// until its predecessor has ended, at most `limit`.
void await_predecessor(std::chrono::milliseconds limit = std::chrono::seconds(15));

}  // namespace norla::platform
