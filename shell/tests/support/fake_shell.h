#pragma once

#include <stdlib.h>

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"

namespace norla::testing {

// A shell without a window: records emitted events and runs posted tasks inline.
class FakeShell final : public platform::Shell {
 public:
  explicit FakeShell(std::filesystem::path dir = {}) : dir_(std::move(dir)) {}

  const std::filesystem::path& app_data_dir() const override { return dir_; }
  void emit(std::string_view event, const Json& payload) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string(event), payload);
    changed_.notify_all();
    if (on_emit) on_emit(event, payload);
  }
  std::function<void(std::string_view, const Json&)> on_emit;
  void post_to_main(std::function<void()> task) override { task(); }
  bool on_main_thread() const override { return true; }
  platform::Processes& processes() override { return processes_; }
  // A handle to a window of this shell, as the bridge hands one to a command.
  platform::WindowRef ref(platform::Window& window) {
    return platform::WindowRef(std::make_shared<platform::WindowSlot>(platform::WindowSlot{this, &window}));
  }
  platform::Window* window(std::string_view) override { return nullptr; }
  void on_window_created(std::function<void(platform::Window&)>) override {}
  Result<void> open_url(const std::string&) override { return Ok{}; }
  Result<void> reveal_item(const std::filesystem::path&) override { return Ok{}; }
  bool desktop_prefers_dark() const override { return desktop_dark; }
  void show_save_dialog(const platform::SaveDialogOptions& options,
                        std::function<void(platform::SaveChoice)> done) override {
    dialogs.push_back(options);
    done(next_choice);
  }

  bool desktop_dark = false;
  platform::SaveChoice next_choice = std::optional<std::filesystem::path>{};
  std::vector<platform::SaveDialogOptions> dialogs;

  std::vector<std::pair<std::string, Json>> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  std::filesystem::path dir_;
  platform::Processes processes_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<std::string, Json>> events_;
};

// A fresh directory under the system temp dir, removed with the object.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "norla-test-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace norla::testing
