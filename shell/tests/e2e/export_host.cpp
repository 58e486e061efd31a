// The shell with a probe that exports the workspace from the settings page
// twice: the driver script saves the first archive through the real dialog
// and cancels the second. The probe reports what the page showed each time.
// The second export waits for the file named by NORLA_E2E_GO, so keys meant
// for the first dialog can never reach the second.
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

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
  // A sample workspace, so the archive has rows to check.
  localStorage.setItem("norla_demo", "on");
  const ipc = window.__NORLA_IPC__;
  const waitFor = async (check, ms) => {
    const end = Date.now() + ms;
    while (Date.now() < end) {
      const v = check();
      if (v) return v;
      await new Promise((r) => setTimeout(r, 50));
    }
    throw new Error("timed out");
  };
  const button = (text, scope = document) =>
    [...scope.querySelectorAll("button")].find((b) => b.textContent.trim() === text);
  const exportOnce = async () => {
    const row = await waitFor(() => document.querySelector('section[aria-label="Data"]'), 10000);
    const exp = await waitFor(() => button("Export", row), 5000);
    exp.click();
    await waitFor(() => exp.disabled, 5000);
    // The dialog is up until the driver answers it.
    await waitFor(() => !exp.disabled, 90000);
    const failure = row.querySelector('[role="alert"]');
    return failure ? failure.textContent : "idle";
  };
  window.addEventListener("DOMContentLoaded", async () => {
    const result = {};
    try {
      (await waitFor(() => document.querySelector('[data-page="settings"]'), 15000)).click();
      // Away from a Mac the Things section only explains itself.
      const things = await waitFor(() => document.querySelector('section[aria-label="Import from Things 3"]'), 5000);
      result.things = things.querySelector("p").textContent;
      result.thingsButtons = things.querySelectorAll("button").length;
      result.saved = await exportOnce();
      const end = Date.now() + 90000;
      while (!(await ipc.invoke("e2e_go"))) {
        if (Date.now() > end) throw new Error("timed out waiting for the driver");
        await new Promise((r) => setTimeout(r, 100));
      }
      result.cancelled = await exportOnce();
    } catch (e) {
      result.error = String(e && e.message);
    }
    await ipc.invoke("e2e_report", { result });
  });
})();
)JS";

}  // namespace

int main() {
  norla::app::RunHooks hooks;
  hooks.extra_script = kProbe;
  hooks.add_commands = [](norla::app::CommandHandler& handler, norla::platform::Shell&) {
    handler.add({"e2e_go", {}, CommandKind::Sync, [](Args&, const Invocation&) -> Reply {
                   const char* go = std::getenv("NORLA_E2E_GO");
                   return Json(go != nullptr && std::filesystem::exists(go));
                 }});
    handler.add(
        {"e2e_report", {{"result", ArgType::Object}}, CommandKind::Sync, [](Args& args, const Invocation&) -> Reply {
           std::printf("E2E-RESULT %s\n", args.json("result").dump().c_str());
           std::fflush(stdout);
           g_application_quit(g_application_get_default());
           return Json(nullptr);
         }});
  };
  return norla::app::run(hooks);
}
