#include "chrome/traffic_lights.h"

namespace norla::chrome {

TrafficLightLayout layout_traffic_lights(double window_height, const platform::Rect& close_button,
                                         const platform::Rect& container) {
  const double h = close_button.height;
  const double bar = h + kInset;
  TrafficLightLayout out;
  out.container = {container.x, window_height - bar, container.width, bar};
  const double y = (bar - h) * 0.5 + kVerticalAdjustment;
  for (int i = 0; i < 3; ++i) out.buttons[i] = {kInset + kButtonStep * i, y, close_button.width, h};
  return out;
}

void position_traffic_lights(platform::Window& window) {
  platform::TitleBarButtons* buttons = window.title_bar_buttons();
  if (!buttons) return;
  auto layout =
      layout_traffic_lights(buttons->window_height(), buttons->close_button_frame(), buttons->container_frame());
  buttons->set_container_frame(layout.container);
  for (int i = 0; i < 3; ++i) buttons->set_button_origin(i, layout.buttons[i].x, layout.buttons[i].y);
}

void redraw_traffic_lights(platform::Window& window) {
  if (platform::TitleBarButtons* buttons = window.title_bar_buttons()) buttons->redraw();
}

void install(platform::Window& window) {
  position_traffic_lights(window);
  window.on_window_event([&window](platform::WindowEvent event) {
    switch (event) {
      case platform::WindowEvent::Resized:
      case platform::WindowEvent::ExitedFullScreen:
        position_traffic_lights(window);
        break;
      case platform::WindowEvent::FocusGained:
      case platform::WindowEvent::FocusLost:
        redraw_traffic_lights(window);
        break;
      case platform::WindowEvent::EnteredFullScreen:
        break;  // full screen places the buttons itself
    }
  });
}

}  // namespace norla::chrome
