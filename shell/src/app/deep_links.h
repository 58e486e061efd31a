#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/command_handler.h"

namespace norla::app {

// The deep-link facility: URLs of the registered schemes that open the app.
// Those a later launch hands over reach the page as "deep-link:open-url"
// with the list of URLs; those the app was started with stay for the page
// to ask for ("deep_link.get_current").
class DeepLinks {
 public:
  explicit DeepLinks(std::vector<std::string> schemes) : schemes_(std::move(schemes)) {}

  // The arguments that are URLs of a registered scheme, in their order.
  std::vector<std::string> urls_in(const std::vector<std::string>& args) const;

  void launched_with(const std::vector<std::string>& args) { launch_urls_ = urls_in(args); }
  // Delivers a later launch's URLs to the page; nothing when it had none.
  void forwarded(const std::vector<std::string>& args, platform::Shell& shell) const;

  std::vector<Command> commands() const;

  static constexpr const char* kEvent = "deep-link:open-url";

 private:
  std::vector<std::string> schemes_;
  std::vector<std::string> launch_urls_;
};

}  // namespace norla::app
