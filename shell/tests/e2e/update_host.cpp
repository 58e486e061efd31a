// The app with a probe in its page for the update and deep-link test: the
// real start-up, updater and page, plus a script that reports what the user
// would see (the banner, the sidebar dot, the settings row, links handed
// over) and clicks "Restart to update" when it is offered. Built twice: as
// the installed version and, with another version text, as the update.
#include <unistd.h>

#include <cstdio>

#include "app/command_handler.h"
#include "app/run.h"

namespace {

using norla::Json;
using norla::commands::Args;
using norla::commands::ArgType;
using norla::commands::CommandKind;
using norla::commands::Invocation;
using norla::commands::Reply;

constexpr const char* kProbe = R"JS(
(() => {
  const ipc = window.__NORLA_IPC__;
  const reported = new Set();
  const report = (line) => {
    if (reported.has(line)) return;
    reported.add(line);
    ipc.invoke("e2e_report", { line }).catch(() => {});
  };
  ipc.listen("deep-link:open-url", (urls) => report("DEEPLINK " + JSON.stringify(urls)));
  ipc.listen("updater:download", (e) => report("DOWNLOAD " + e.event));
  const text = (root, selector) => root.querySelector(selector)?.textContent ?? "";
  let clicked = false;
  let opened = false;
  setInterval(() => {
    if (!opened) {
      const settings = document.querySelector('[data-page="settings"]');
      if (settings) {
        settings.click();
        opened = true;
      }
    }
    const banner = document.querySelector(".update-banner");
    if (banner) {
      const title = text(banner, ".update-title");
      const buttons = Array.from(banner.querySelectorAll("button"), (b) => b.textContent).join(",");
      report("BANNER " + (title === "Downloading update" ? title : [title, text(banner, ".update-line"), buttons].join(" | ")));
      if (title === "Update available" && !clicked) {
        clicked = true;
        Array.from(banner.querySelectorAll("button")).find((b) => b.textContent === "Restart to update").click();
      }
    }
    if (document.querySelector(".side-dot")) report("DOT");
    const version = document.querySelector('[data-testid="version"]');
    if (version) report("VERSION " + version.textContent);
    const row = document.querySelector(".version-row .version-update");
    if (row) report("ROW " + row.textContent);
  }, 50);
})();
)JS";

}  // namespace

int main(int argc, char** argv) {
  norla::app::RunHooks hooks;
#ifdef NORLA_E2E_VERSION
  hooks.version = NORLA_E2E_VERSION;
#endif
  hooks.extra_script = kProbe;
  hooks.add_commands = [](norla::app::CommandHandler& handler, norla::platform::Shell&) {
    handler.add(
        {"e2e_report", {{"line", ArgType::Text}}, CommandKind::Sync, [](Args& args, const Invocation&) -> Reply {
           std::printf("PROBE %s\n", args.text("line").c_str());
           std::fflush(stdout);
           return Json(nullptr);
         }});
  };
  std::fprintf(stderr, "E2E-PID %d\n", static_cast<int>(getpid()));
  return norla::app::run(hooks, argc, argv);
}
