#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "commands/command.h"
#include "platform/platform.h"

namespace norla::chrome {

// "system" follows the desktop; "dark" (exactly) is dark; any other text is light.
platform::Theme resolve_theme(std::string_view requested, bool desktop_dark);
const char* theme_name(platform::Theme theme);
// The interface's background colour as 0xRRGGBB: #181817 dark, #f9f9f9 light.
uint32_t background_rgb(platform::Theme theme);

// set_window_theme.
std::vector<commands::Command> commands();

}  // namespace norla::chrome
