#include "app/deep_links.h"

#include <gtest/gtest.h>

#include "support/fake_shell.h"

namespace norla::app {
namespace {

TEST(DeepLinks, TakesOnlyUrlsOfTheRegisteredScheme) {
  DeepLinks links({"norla-beta"});
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> urls;
  } cases[] = {
      {{}, {}},
      {{"norla-beta://auth/callback?code=abc"}, {"norla-beta://auth/callback?code=abc"}},
      {{"NORLA-BETA://open"}, {"NORLA-BETA://open"}},  // schemes are case-insensitive
      {{"--flag", "norla-beta:x", "https://a.example", "norla://auth/callback?code=abc", "norla-betax://y"},
       {"norla-beta:x"}},
      {{"norla-beta:"}, {}},
      {{"norla-beta"}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(links.urls_in(c.args), c.urls);
}

TEST(DeepLinks, ALaterLaunchsUrlsReachThePageAndTheFirstLaunchsAreKeptToBeAskedFor) {
  testing::FakeShell shell;
  DeepLinks links({"norla-beta"});
  links.launched_with({"norla-beta://first"});
  links.forwarded({"--ignored", "norla-beta://one", "norla-beta://two"}, shell);
  links.forwarded({"https://not.ours"}, shell);
  auto events = shell.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, DeepLinks::kEvent);
  EXPECT_EQ(events[0].second, Json({"norla-beta://one", "norla-beta://two"}));

  Args args;
  auto command = links.commands().at(0);
  EXPECT_EQ(command.name, "deep_link.get_current");
  EXPECT_EQ(*command.body(args, {}), Json({"norla-beta://first"}));
  DeepLinks plain({"norla-beta"});
  EXPECT_TRUE(plain.commands().at(0).body(args, {})->is_null());
}

}  // namespace
}  // namespace norla::app
