#pragma once

#include <array>

#include "platform/platform.h"

// The close/minimise/zoom buttons of an overlay title bar sit at a fixed inset
// instead of the platform's default place.
namespace norla::chrome {

inline constexpr double kInset = 12;
inline constexpr double kButtonStep = 22;
inline constexpr double kVerticalAdjustment = -4;

struct TrafficLightLayout {
  platform::Rect container;
  std::array<platform::Rect, 3> buttons;  // origins set; sizes as given
};

// Pure geometry: the container spans the top (button height + inset) of the
// window; buttons at x 12, 34, 56, centred in the inset and nudged up.
TrafficLightLayout layout_traffic_lights(double window_height, const platform::Rect& close_button,
                                         const platform::Rect& container);

// Applies the layout to the window's buttons; nothing where there are none.
void position_traffic_lights(platform::Window& window);
void redraw_traffic_lights(platform::Window& window);

// Positions the buttons once, then keeps them in place: re-layout on resize
// and after leaving full screen, redraw on focus changes.
void install(platform::Window& window);

}  // namespace norla::chrome
