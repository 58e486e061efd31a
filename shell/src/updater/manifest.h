#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/semver.h"
#include "base/result.h"

// The update manifest the service answers: which version is offered, and
// where its package and signature are for each target.
namespace norla::updater {

struct Update {
  app::SemVer version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string url;
  std::string signature;
};

// This build's target: the system and the architecture joined by a hyphen.
std::string_view build_target();

// The answer to a check: no update (204, or a version that is not greater
// than the running one), an update, or the reason the answer is unusable.
Result<std::optional<Update>> read_answer(long status, std::string_view body, const app::SemVer& running,
                                          std::string_view target);

// Whether the updater may fetch from an address: https anywhere, plain http
// only from this machine (a local service or a test server).
bool fetchable(std::string_view url);

inline constexpr const char* kBadStatusText = "update endpoint did not respond with a successful status code";

}  // namespace norla::updater
