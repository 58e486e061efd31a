#include "platform/gtk/xdg_paths.h"

#include <gtest/gtest.h>

#include <map>

namespace norla::platform::gtk {
namespace {

namespace fs = std::filesystem;

EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(XdgDataDirTest, ResolvesUnderXdgDataHomeThenHome) {
  EXPECT_EQ(*xdg_data_dir("com.norla.app.beta", env_of({{"XDG_DATA_HOME", "/x/data"}, {"HOME", "/h"}})),
            fs::path("/x/data/com.norla.app.beta"));
  EXPECT_EQ(*xdg_data_dir("com.norla.app.beta", env_of({{"XDG_DATA_HOME", "relative"}, {"HOME", "/h"}})),
            fs::path("/h/.local/share/com.norla.app.beta"));
  EXPECT_EQ(*xdg_data_dir("id", env_of({{"HOME", "/h"}})), fs::path("/h/.local/share/id"));
  auto none = xdg_data_dir("id", env_of({}));
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message, "failed to get app data dir");
}

}  // namespace
}  // namespace norla::platform::gtk
