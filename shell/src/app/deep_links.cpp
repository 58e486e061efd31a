#include "app/deep_links.h"

#include <cctype>

#include "base/log.h"

namespace norla::app {
namespace {

bool has_scheme(std::string_view url, std::string_view scheme) {
  if (url.size() <= scheme.size() + 1 || url[scheme.size()] != ':') return false;  // a bare "scheme:" is no link
  for (size_t i = 0; i < scheme.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(url[i])) != std::tolower(static_cast<unsigned char>(scheme[i])))
      return false;
  return true;
}

}  // namespace

std::vector<std::string> DeepLinks::urls_in(const std::vector<std::string>& args) const {
  std::vector<std::string> urls;
  for (const auto& arg : args)
    for (const auto& scheme : schemes_)
      if (has_scheme(arg, scheme)) {
        urls.push_back(arg);
        break;
      }
  return urls;
}

void DeepLinks::forwarded(const std::vector<std::string>& args, platform::Shell& shell) const {
  auto urls = urls_in(args);
  log::debug("a later launch handed over " + std::to_string(urls.size()) + " link(s)");
  if (urls.empty()) return;
  Json list = Json::array();
  for (auto& url : urls) list.push_back(url);
  shell.emit(kEvent, list);
}

std::vector<Command> DeepLinks::commands() const {
  Json launched = launch_urls_.empty() ? Json(nullptr) : Json(launch_urls_);
  return {{"deep_link.get_current", {}, CommandKind::Sync, [launched](Args&, const Invocation&) -> Reply {
             return launched;
           }}};
}

}  // namespace norla::app
