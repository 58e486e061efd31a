#include "chrome/theme.h"

#include <cstdio>
#include <cstdlib>

namespace norla::chrome {

platform::Theme resolve_theme(std::string_view requested, bool desktop_dark) {
  if (requested == "system") return desktop_dark ? platform::Theme::Dark : platform::Theme::Light;
  return requested == "dark" ? platform::Theme::Dark : platform::Theme::Light;
}

const char* theme_name(platform::Theme theme) { return theme == platform::Theme::Dark ? "dark" : "light"; }

uint32_t background_rgb(platform::Theme theme) { return theme == platform::Theme::Dark ? 0x181817 : 0xf9f9f9; }

std::vector<commands::Command> commands() {
  return {
      {"set_window_theme",
       {{"theme", commands::ArgType::Text}},
       commands::CommandKind::Sync,
       [](commands::Args& args, const commands::Invocation& inv) -> commands::Reply {
         // Only a window's page can call this; a call without one is a broken invariant.
         platform::Window* window = inv.window.get();
         if (!window || !inv.shell) {
           std::fprintf(stderr, "set_window_theme: no calling window\n");
           std::abort();
         }
         const std::string& requested = args.text("theme");
         bool desktop_dark = requested == "system" && inv.shell->desktop_prefers_dark();
         platform::Theme theme = resolve_theme(requested, desktop_dark);
         window->apply_theme(theme, requested == "system");
         return Json(theme_name(theme));
       }},
  };
}

}  // namespace norla::chrome
