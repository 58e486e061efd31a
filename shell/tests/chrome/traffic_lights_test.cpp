#include "chrome/traffic_lights.h"

#include <gtest/gtest.h>

#include "chrome/fake_window.h"

namespace norla::chrome {
namespace {

using norla::testing::FakeWindow;
using platform::Rect;
using platform::WindowEvent;

TEST(TrafficLightLayoutTest, ContainerSpansTheTopAndButtonsSitAtTheInset) {
  struct Case {
    double window_height, button_height;
  } cases[] = {{600, 16}, {520, 16}, {1117, 14}, {2160, 20}, {40, 28}};
  for (auto c : cases) {
    Rect close{3, 5, 14, c.button_height};
    Rect container{-1, 0, 812, 28};
    auto layout = layout_traffic_lights(c.window_height, close, container);
    const double bar = c.button_height + 12;
    EXPECT_EQ(layout.container.x, -1);
    EXPECT_EQ(layout.container.width, 812);
    EXPECT_EQ(layout.container.height, bar);
    EXPECT_EQ(layout.container.y, c.window_height - bar);
    const double xs[] = {12, 34, 56};
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(layout.buttons[i].x, xs[i]);
      EXPECT_EQ(layout.buttons[i].y, 2);
      EXPECT_EQ(layout.buttons[i].width, 14);
      EXPECT_EQ(layout.buttons[i].height, c.button_height);
    }
  }
}

void expect_laid_out(FakeWindow& w, double window_height) {
  EXPECT_EQ(w.buttons.container.y, window_height - 28);
  EXPECT_EQ(w.buttons.container.height, 28);
  EXPECT_EQ(w.buttons.buttons[0].x, 12);
  EXPECT_EQ(w.buttons.buttons[1].x, 34);
  EXPECT_EQ(w.buttons.buttons[2].x, 56);
  for (auto& b : w.buttons.buttons) EXPECT_EQ(b.y, 2);
}

TEST(TrafficLightTriggersTest, ResizeAndLeavingFullScreenRelayOutFocusRedraws) {
  FakeWindow w;
  install(w);
  expect_laid_out(w, 600);

  w.buttons.height = 900;
  w.fire(WindowEvent::Resized);
  expect_laid_out(w, 900);

  // Full screen hands the buttons to the platform; leaving it restores ours.
  w.buttons.height = 1440;
  w.buttons.buttons[0].x = 7;
  w.fire(WindowEvent::EnteredFullScreen);
  EXPECT_EQ(w.buttons.buttons[0].x, 7);
  w.buttons.height = 900;
  w.fire(WindowEvent::ExitedFullScreen);
  expect_laid_out(w, 900);

  EXPECT_EQ(w.buttons.redraws, 0);
  w.fire(WindowEvent::FocusLost);
  w.fire(WindowEvent::FocusGained);
  EXPECT_EQ(w.buttons.redraws, 2);
  expect_laid_out(w, 900);
}

TEST(TrafficLightTriggersTest, AWindowWithNativeDecorationsIsLeftAlone) {
  FakeWindow w;
  w.with_buttons = false;
  install(w);
  for (auto e : {WindowEvent::Resized, WindowEvent::ExitedFullScreen, WindowEvent::FocusGained}) w.fire(e);
  EXPECT_EQ(w.buttons.buttons[0].x, 7);
  EXPECT_EQ(w.buttons.redraws, 0);
}

}  // namespace
}  // namespace norla::chrome
