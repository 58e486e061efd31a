#include "app/facilities.h"

namespace norla::app {
namespace {

Reply window_op(const Invocation& in, void (platform::Window::*op)()) {
  platform::Window* window = in.window.get();
  if (!window) return make_error("no window");
  (window->*op)();
  return Json(nullptr);
}

}  // namespace

void add_facility_commands(CommandHandler& handler, std::string version) {
  handler.add(
      {"app.version", {}, CommandKind::Sync, [version](Args&, const Invocation&) -> Reply { return Json(version); }});
  handler.add(
      {"opener.open_url", {{"url", ArgType::Text}}, CommandKind::Sync, [](Args& args, const Invocation& in) -> Reply {
         if (auto opened = in.shell->open_url(args.text("url")); !opened) return make_error(opened.error().message);
         return Json(nullptr);
       }});
  handler.add({"opener.reveal_item",
               {{"path", ArgType::Text}},
               CommandKind::Sync,
               [](Args& args, const Invocation& in) -> Reply {
                 if (auto shown = in.shell->reveal_item(args.text("path")); !shown)
                   return make_error(shown.error().message);
                 return Json(nullptr);
               }});
  handler.add({"window.start_drag", {}, CommandKind::Sync, [](Args&, const Invocation& in) {
                 return window_op(in, &platform::Window::start_drag);
               }});
  handler.add({"window.toggle_maximize", {}, CommandKind::Sync, [](Args&, const Invocation& in) {
                 return window_op(in, &platform::Window::toggle_maximize);
               }});
  handler.add({"window.is_maximized", {}, CommandKind::Sync, [](Args&, const Invocation& in) -> Reply {
                 platform::Window* window = in.window.get();
                 return Json(window && window->is_maximized());
               }});
}

}  // namespace norla::app
