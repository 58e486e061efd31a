#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/semver.h"
#include "base/json.h"
#include "base/result.h"
#include "commands/command.h"
#include "updater/manifest.h"

// The updater facility: the page checks the manifest, then downloads,
// verifies and installs the update it was offered, following the download
// through "updater:download" events, and restarts into it.
namespace norla::updater {

struct UpdaterOptions {
  std::string endpoint;
  std::string public_key;  // minisign, as the build carries it
  app::SemVer running;
  std::string target{build_target()};
  // The executable as started; resolved once, before any update moves it.
  std::filesystem::path executable = "/proc/self/exe";
  uint64_t max_package_bytes = 512ull << 20;
  std::string user_agent = "Norla";
  std::chrono::milliseconds progress_interval{100};
};

// One step of a download, as the page receives it.
using DownloadEvent = std::function<void(const Json& event)>;

class Updater {
 public:
  explicit Updater(UpdaterOptions options);

  // null, or { id, version, currentVersion, notes, date } of the newer version.
  Result<Json> check();
  // Downloads, verifies and installs the update the check with `id` found.
  // Events: { event: "Started", data: { contentLength? } }, then
  // { event: "Progress", data: { chunkLength } } (pieces summed per interval),
  // then { event: "Finished" }. A failure leaves the installed app as it was.
  Result<void> download_and_install(uint64_t id, const DownloadEvent& on_event);
  // What a restart starts: the installed payload's executable.
  const std::filesystem::path& start_path() const { return start_path_; }
  // Ends a download in flight; the shell is closing.
  void cancel() { cancel_ = true; }
  // Once this version runs: what an earlier update left beside it goes.
  void remove_leftovers();

  // updater.check, updater.download_and_install; `restart` is the process
  // facility's relaunch, supplied by the app.
  std::vector<commands::Command> commands(std::function<Result<void>(const std::filesystem::path&)> restart);

 private:
  UpdaterOptions options_;
  std::filesystem::path start_path_;
  std::mutex mutex_;
  std::optional<std::pair<uint64_t, Update>> pending_;
  uint64_t next_id_ = 1;
  std::atomic<bool> installing_{false};
  std::atomic<bool> cancel_{false};
};

}  // namespace norla::updater
