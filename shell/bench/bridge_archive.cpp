// Sends a 64 MiB archive from the page through the bridge, as the export's
// save does (a JSON array of byte values), and prints the time and the shell
// process's peak memory. Run under a display: xvfb-run -a bench_bridge_archive
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "app/command_handler.h"
#include "app/run.h"
#include "platform/app_shell.h"

namespace {

using namespace norla;

constexpr std::size_t kArchiveBytes = 64u << 20;

long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
  return -1;
}

constexpr const char* kPage = R"JS(
window.addEventListener("DOMContentLoaded", async () => {
  const ipc = window.__NORLA_IPC__;
  const bytes = new Uint8Array(64 * 1024 * 1024);
  for (let i = 0; i < bytes.length; i++) bytes[i] = (i * 31) & 255;
  const list = Array.from(bytes);
  await ipc.invoke("bench_mark", {});
  const start = performance.now();
  let answer;
  try {
    answer = await ipc.invoke("bench_save_archive", { defaultName: "norla-export.zip", bytes: list });
  } catch (e) {
    answer = String(e && e.message);
  }
  const ms = performance.now() - start;
  await ipc.invoke("bench_report", { ms, answer });
});
)JS";

}  // namespace

int main() {
  platform::AppShell* shell = nullptr;
  long rss_before = 0;
  std::chrono::steady_clock::time_point parsed_at;
  app::RunHooks hooks;
  hooks.extra_script = kPage;
  hooks.after_setup = [&](platform::AppShell& s) { shell = &s; };
  hooks.add_commands = [&](app::CommandHandler& handler, platform::Shell&) {
    handler.add({"bench_mark",
                 {},
                 commands::CommandKind::Sync,
                 [&](commands::Args&, const commands::Invocation&) -> commands::Reply {
                   rss_before = status_kib("VmRSS:");
                   return Json(nullptr);
                 }});
    // The save command's argument shape, writing where no dialog is needed.
    handler.add({"bench_save_archive",
                 {{"defaultName", commands::ArgType::Text}, {"bytes", commands::ArgType::Bytes}},
                 commands::CommandKind::AsyncBlocking,
                 [&](commands::Args& args, const commands::Invocation&) -> commands::Reply {
                   parsed_at = std::chrono::steady_clock::now();
                   auto& bytes = args.bytes("bytes");
                   std::ofstream("/dev/null", std::ios::binary)
                       .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
                   return Json(bytes.size() == kArchiveBytes);
                 }});
    handler.add({"bench_report",
                 {{"ms", commands::ArgType::Number}},
                 commands::CommandKind::Sync,
                 [&](commands::Args& args, const commands::Invocation&) -> commands::Reply {
                   const double mib = static_cast<double>(kArchiveBytes) / (1 << 20);
                   const long peak = status_kib("VmHWM:");
                   std::printf("archive:              %.0f MiB (%zu bytes as a JSON array of numbers)\n", mib,
                               kArchiveBytes);
                   std::printf("round trip:           %.0f ms (page invoke to answer)\n", args.number("ms"));
                   std::printf("shell RSS before:     %.1f MiB\n", rss_before / 1024.0);
                   std::printf("shell peak RSS:       %.1f MiB\n", peak / 1024.0);
                   std::printf("peak over baseline:   %.1f MiB = %.2f x the archive (budget < 4 x)\n",
                               (peak - rss_before) / 1024.0, (peak - rss_before) / 1024.0 / mib);
                   std::fflush(stdout);
                   if (shell) shell->quit();
                   return Json(nullptr);
                 }});
  };
  return app::run(hooks);
}
