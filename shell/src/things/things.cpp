#include "things/things.h"

#include <exception>

#include "things/runner.h"
#include "things/scripts.h"

namespace norla::things {
namespace {

commands::Reply guarded(const std::function<commands::Reply()>& body) {
  try {
    return body();
  } catch (const std::exception& e) {
    return make_error(std::string("Things import stopped: ") + e.what());
  }
}

}  // namespace

std::vector<commands::Command> commands() {
  return {
      {"scan_things_library",
       {},
       commands::CommandKind::AsyncBlocking,
       [](commands::Args&, const commands::Invocation& inv) -> commands::Reply {
         return guarded([&] { return run_osascript(*inv.shell, THINGS_SCAN_SCRIPT, {}); });
       }},
      {"read_things_library",
       {{"includeCompleted", commands::ArgType::Boolean}},
       commands::CommandKind::AsyncBlocking,
       [](commands::Args& args, const commands::Invocation& inv) -> commands::Reply {
         std::string include = args.boolean("includeCompleted") ? "true" : "false";
         return guarded([&] { return run_osascript(*inv.shell, THINGS_READ_SCRIPT, {include}); });
       }},
  };
}

}  // namespace norla::things
