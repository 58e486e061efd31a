#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/result.h"

// The updater's two downloads over libcurl: the manifest into memory and the
// package into a file. Both refuse addresses that `fetchable` refuses, follow
// redirects only to https, time out when the peer stalls, and stop early
// when `cancel` turns true.
namespace norla::updater {

struct HttpAnswer {
  long status = 0;
  std::string body;
};

struct FetchOptions {
  std::string user_agent = "Norla";
  uint64_t max_bytes = 1 << 20;
  long connect_timeout_s = 15;
  long stall_timeout_s = 60;  // less than a byte a second for this long ends it
  const std::atomic<bool>* cancel = nullptr;
};

Result<HttpAnswer> fetch_text(const std::string& url, const FetchOptions& options);

// Called with the size when the answer announces it, then with each piece.
struct DownloadListener {
  std::function<void(std::optional<uint64_t> content_length)> started;
  std::function<void(uint64_t chunk_length)> progress;
};

// Writes the answer's body to `file` (created, truncated, synced). Any status
// but 2xx is an error.
Result<void> fetch_file(const std::string& url, const std::filesystem::path& file, const FetchOptions& options,
                        const DownloadListener& listener);

}  // namespace norla::updater
