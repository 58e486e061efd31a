#include "updater/updater.h"

#include <unistd.h>

#include "updater/http.h"
#include "updater/install.h"
#include "updater/minisign.h"

namespace norla::updater {
namespace fs = std::filesystem;
namespace {

Json describe(uint64_t id, const Update& update, const app::SemVer& running) {
  return Json{{"id", id},
              {"version", update.version.to_string()},
              {"currentVersion", running.to_string()},
              {"notes", update.notes ? Json(*update.notes) : Json(nullptr)},
              {"date", update.pub_date ? Json(*update.pub_date) : Json(nullptr)}};
}

// Sums the pieces of a download and hands them on at most once per interval.
class ProgressPacer {
 public:
  ProgressPacer(const DownloadEvent& sink, std::chrono::milliseconds interval) : sink_(sink), interval_(interval) {}
  void add(uint64_t bytes) {
    owed_ += bytes;
    auto now = std::chrono::steady_clock::now();
    if (now - last_ >= interval_) flush(now);
  }
  void flush(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now()) {
    if (owed_ == 0) return;
    sink_(Json{{"event", "Progress"}, {"data", {{"chunkLength", owed_}}}});
    owed_ = 0;
    last_ = now;
  }

 private:
  const DownloadEvent& sink_;
  std::chrono::milliseconds interval_;
  uint64_t owed_ = 0;
  std::chrono::steady_clock::time_point last_{};
};

}  // namespace

Updater::Updater(UpdaterOptions options) : options_(std::move(options)) {
  std::error_code ec;
  start_path_ = fs::canonical(options_.executable, ec);
  if (ec) start_path_ = options_.executable;
}

Result<Json> Updater::check() {
  FetchOptions fetch;
  fetch.user_agent = options_.user_agent;
  fetch.cancel = &cancel_;
  fetch.stall_timeout_s = 30;
  HttpAnswer answer = NORLA_TRY(fetch_text(options_.endpoint, fetch));
  auto update = NORLA_TRY(read_answer(answer.status, answer.body, options_.running, options_.target));
  std::lock_guard lock(mutex_);
  if (!update) {
    pending_.reset();
    return Json(nullptr);
  }
  uint64_t id = next_id_++;
  pending_.emplace(id, std::move(*update));
  return describe(id, pending_->second, options_.running);
}

Result<void> Updater::download_and_install(uint64_t id, const DownloadEvent& on_event) {
  std::optional<Update> update;
  {
    std::lock_guard lock(mutex_);
    if (pending_ && pending_->first == id) update = pending_->second;
  }
  if (!update) return make_error("this update is no longer offered; check for updates again");
  if (installing_.exchange(true)) return make_error("an update is already being installed");
  struct Release {
    std::atomic<bool>& flag;
    ~Release() { flag = false; }
  } release{installing_};

  // Everything that can be known before the download is checked first.
  PublicKey key = NORLA_TRY(parse_public_key(options_.public_key));
  Signature signature = NORLA_TRY(parse_signature(update->signature));
  if (signature.key_id != key.key_id) return make_error(kOtherKeyText);
  Installation installation = NORLA_TRY(find_installation(start_path_));

  FetchOptions fetch;
  fetch.user_agent = options_.user_agent;
  fetch.cancel = &cancel_;
  fetch.max_bytes = options_.max_package_bytes;
  ProgressPacer pacer(on_event, options_.progress_interval);
  bool started = false;
  DownloadListener listener;
  listener.started = [&](std::optional<uint64_t> length) {
    started = true;
    Json data = Json::object();
    if (length) data["contentLength"] = *length;
    on_event(Json{{"event", "Started"}, {"data", data}});
  };
  listener.progress = [&](uint64_t bytes) { pacer.add(bytes); };

  const fs::path package = installation.download();
  auto forget_package = [&] {
    std::error_code ec;
    fs::remove(package, ec);
  };
  if (auto fetched = fetch_file(update->url, package, fetch, listener); !fetched) {
    forget_package();
    return std::move(fetched).take_error();
  }
  if (!started) listener.started(std::nullopt);
  pacer.flush();
  if (auto verified = verify_file(key, signature, package); !verified) {
    forget_package();
    return std::move(verified).take_error();
  }
  on_event(Json{{"event", "Finished"}});
  auto staged = stage(installation, package, update->version.to_string());
  forget_package();
  if (!staged) return std::move(staged).take_error();
  NORLA_TRY(swap_in(installation));
  std::lock_guard lock(mutex_);
  pending_.reset();
  return Ok{};
}

void Updater::remove_leftovers() {
  if (auto installation = find_installation(start_path_)) updater::remove_leftovers(*installation);
}

std::vector<commands::Command> Updater::commands(std::function<Result<void>(const fs::path&)> restart) {
  using commands::Args;
  using commands::ArgType;
  using commands::CommandKind;
  using commands::Invocation;
  using commands::Reply;
  return {
      {"updater.check", {}, CommandKind::AsyncBlocking, [this](Args&, const Invocation&) { return check(); }},
      {"updater.download_and_install",
       {{"id", ArgType::Number}},
       CommandKind::AsyncBlocking,
       [this](Args& args, const Invocation& in) -> Reply {
         double raw = args.number("id");
         if (raw < 0 || raw != static_cast<double>(static_cast<uint64_t>(raw)))
           return make_error("invalid args `id` for command `updater.download_and_install`: not an update id");
         uint64_t id = static_cast<uint64_t>(raw);
         platform::Shell* shell = in.shell;
         auto emit = [shell, id](const Json& event) {
           Json payload = event;
           payload["id"] = id;
           shell->emit("updater:download", payload);
         };
         NORLA_TRY(download_and_install(id, emit));
         return Json(nullptr);
       }},
      {"process.restart",
       {},
       CommandKind::Sync,
       [this, restart](Args&, const Invocation&) -> Reply {
         if (::access(start_path_.c_str(), X_OK) != 0) return make_error("the app to restart could not be found");
         NORLA_TRY(restart(start_path_));
         return Json(nullptr);
       }},
  };
}

}  // namespace norla::updater
