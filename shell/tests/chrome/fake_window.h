#pragma once

#include <array>
#include <optional>
#include <vector>

#include "platform/platform.h"

namespace norla::testing {

// Buttons as a platform with an overlay title bar would hold them.
class FakeButtons final : public platform::TitleBarButtons {
 public:
  double window_height() const override { return height; }
  platform::Rect close_button_frame() const override { return buttons[0]; }
  platform::Rect container_frame() const override { return container; }
  void set_container_frame(const platform::Rect& frame) override { container = frame; }
  void set_button_origin(int index, double x, double y) override {
    buttons[index].x = x;
    buttons[index].y = y;
  }
  void redraw() override { ++redraws; }

  double height = 600;
  platform::Rect container{0, 570, 800, 30};
  std::array<platform::Rect, 3> buttons{{{7, 9, 14, 16}, {27, 9, 14, 16}, {47, 9, 14, 16}}};
  int redraws = 0;
};

class FakeWindow final : public platform::Window {
 public:
  std::string label() const override { return "main"; }
  void apply_theme(platform::Theme theme, bool follows_desktop) override {
    applied.push_back({theme, follows_desktop});
  }
  void on_window_event(std::function<void(platform::WindowEvent)> l) override { listener = std::move(l); }
  platform::TitleBarButtons* title_bar_buttons() override { return with_buttons ? &buttons : nullptr; }
  void start_drag() override {}
  void toggle_maximize() override {}
  bool is_maximized() const override { return false; }

  void fire(platform::WindowEvent e) {
    if (listener) listener(e);
  }

  struct Applied {
    platform::Theme theme;
    bool follows_desktop;
  };
  std::vector<Applied> applied;
  std::function<void(platform::WindowEvent)> listener;
  FakeButtons buttons;
  bool with_buttons = true;
};

}  // namespace norla::testing
