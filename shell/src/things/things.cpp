#include "things/things.h"

#include <exception>

#include "things/runner.h"
#include "things/scripts.h"

namespace norla::things {
namespace {

app::Reply guarded(const std::function<app::Reply()>& body) {
  try {
    return body();
  } catch (const std::exception& e) {
    return make_error(std::string("Things import stopped: ") + e.what());
  }
}

}  // namespace

std::vector<app::Command> commands() {
  return {
      {"scan_things_library",
       {},
       app::CommandKind::AsyncBlocking,
       [](app::Args&, const app::Invocation& inv) -> app::Reply {
         return guarded([&] { return run_osascript(*inv.shell, THINGS_SCAN_SCRIPT, {}); });
       }},
      {"read_things_library",
       {{"includeCompleted", app::ArgType::Boolean}},
       app::CommandKind::AsyncBlocking,
       [](app::Args& args, const app::Invocation& inv) -> app::Reply {
         std::string include = args.boolean("includeCompleted") ? "true" : "false";
         return guarded([&] { return run_osascript(*inv.shell, THINGS_READ_SCRIPT, {include}); });
       }},
  };
}

}  // namespace norla::things
