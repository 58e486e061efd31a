#include "chrome/theme.h"

#include <gtest/gtest.h>

#include "app/command_handler.h"
#include "chrome/fake_window.h"
#include "runtime/runtime.h"
#include "support/call.h"
#include "support/fake_shell.h"

namespace norla::chrome {
namespace {

using platform::Theme;

TEST(SetWindowThemeTest, ResolvesExactlyAndAppliesToTheCallingWindow) {
  struct Case {
    std::string requested;
    bool desktop_dark;
    Theme theme;
    bool follows_desktop;
  } cases[] = {
      {"dark", false, Theme::Dark, false},  {"dark", true, Theme::Dark, false},    {"light", true, Theme::Light, false},
      {"system", true, Theme::Dark, true},  {"system", false, Theme::Light, true}, {"DARK", true, Theme::Light, false},
      {"Dark", false, Theme::Light, false}, {"System", true, Theme::Light, false}, {"", true, Theme::Light, false},
      {"sepia", true, Theme::Light, false},
  };
  runtime::Runtime runtime(1, 1);
  app::CommandHandler handler(runtime);
  for (auto& c : commands()) handler.add(std::move(c));
  for (const auto& c : cases) {
    norla::testing::FakeShell shell;
    norla::testing::FakeWindow window;
    shell.desktop_dark = c.desktop_dark;
    Json request = {{"cmd", "set_window_theme"}, {"args", {{"theme", c.requested}}}};
    auto reply = norla::testing::call(handler, request.dump(), {&shell, shell.ref(window)});
    ASSERT_TRUE(reply.ok()) << reply.error().message;
    EXPECT_EQ(*reply, Json(theme_name(c.theme))) << c.requested;
    ASSERT_EQ(window.applied.size(), 1u);
    EXPECT_EQ(window.applied[0].theme, c.theme) << c.requested;
    EXPECT_EQ(window.applied[0].follows_desktop, c.follows_desktop) << c.requested;
  }
}

TEST(SetWindowThemeTest, RefusesANonTextTheme) {
  runtime::Runtime runtime(1, 1);
  app::CommandHandler handler(runtime);
  for (auto& c : commands()) handler.add(std::move(c));
  norla::testing::FakeShell shell;
  norla::testing::FakeWindow window;
  auto reply =
      norla::testing::call(handler, R"({"cmd":"set_window_theme","args":{"theme":true}})", {&shell, shell.ref(window)});
  ASSERT_FALSE(reply.ok());
  EXPECT_NE(reply.error().message.find("theme"), std::string::npos);
  EXPECT_TRUE(window.applied.empty());
}

TEST(ThemeColoursTest, MatchTheInterfaceBackgrounds) {
  EXPECT_EQ(background_rgb(Theme::Dark), 0x181817u);
  EXPECT_EQ(background_rgb(Theme::Light), 0xf9f9f9u);
}

}  // namespace
}  // namespace norla::chrome
