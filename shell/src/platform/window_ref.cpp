#include "platform/platform.h"

namespace norla::platform {

Window* WindowRef::get() const {
  if (!slot_ || !slot_->shell || !slot_->shell->on_main_thread()) return nullptr;
  return slot_->window;
}

void WindowRef::post(std::function<void(Window&)> task) const {
  if (!slot_ || !slot_->shell) return;
  slot_->shell->post_to_main([slot = slot_, task = std::move(task)] {
    if (slot->window) task(*slot->window);
  });
}

}  // namespace norla::platform
