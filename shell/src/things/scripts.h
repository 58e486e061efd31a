#pragma once

namespace norla::things {

// JavaScript for Automation run by osascript; entry point `run`. The sources
// live in scripts/ so the interface's test suite can parse them.
extern const char* const THINGS_SCAN_SCRIPT;  // -> ThingsCounts
extern const char* const THINGS_READ_SCRIPT;  // argv[0] "true"/"false" -> ThingsLibrary

}  // namespace norla::things
