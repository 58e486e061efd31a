#pragma once

#include <filesystem>
#include <string>

#include "base/result.h"

// The installed app is one folder (the payload) holding the executable and a
// marker file written by the release script. An update is unpacked beside it,
// synced, and exchanged with it in one rename; the old payload stays beside
// the new one until the new one has started.
namespace norla::updater {

inline constexpr const char* kPayloadMarker = "norla-payload.json";
inline constexpr const char* kExecutableName = "norla";

struct Installation {
  std::filesystem::path payload;  // the folder, as the user starts it
  std::filesystem::path executable() const { return payload / kExecutableName; }
  // Siblings of the payload, on the same file system.
  std::filesystem::path staging() const;
  std::filesystem::path previous() const;
  std::filesystem::path download() const;
};

// The installation the executable belongs to; an error when it was not
// installed from a package (a development build), which cannot update itself.
Result<Installation> find_installation(const std::filesystem::path& executable);

// Unpacks a verified package into the staging folder and checks it is a
// payload of `version`; a failure leaves the installed payload untouched.
Result<void> stage(const Installation& installation, const std::filesystem::path& package, const std::string& version);

// Puts the staged payload in place with one atomic exchange; the old one
// moves to previous(). Nothing changes when this fails.
Result<void> swap_in(const Installation& installation);

// Removes what an earlier update left: the old payload (once the new one
// runs) and any half-made staging or download. Best effort.
void remove_leftovers(const Installation& installation);

}  // namespace norla::updater
