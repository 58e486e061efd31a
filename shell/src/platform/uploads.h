#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace norla::platform {

// Byte arrays the page sends ahead of their request, in base64 pieces, and
// claimed by the request that names them. One per page: a new page starts
// empty. Bounded in total size; uploads no request claimed go after a while.
class UploadAssembler {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::size_t kMaxBytes = std::size_t{1} << 30;
  static constexpr std::chrono::seconds kUnclaimedFor{120};

  explicit UploadAssembler(std::size_t max_bytes = kMaxBytes, Clock clock = std::chrono::steady_clock::now)
      : max_bytes_(max_bytes), clock_(std::move(clock)) {}

  // Appends one piece to the upload `id`. Over the cap every upload is
  // dropped and the page is told "the request is too large".
  Result<void> add(std::string_view id, std::string_view base64_piece);

  // Hands over the uploads a request names ({argument: upload id}); an unknown
  // id fails the whole request with "malformed request" (and frees what it named).
  Result<std::map<std::string, std::vector<uint8_t>, std::less<>>> take(
      const std::vector<std::pair<std::string, std::string>>& refs);

  // The page went away: nothing of it stays.
  void clear();

  std::size_t bytes() const { return bytes_; }
  std::size_t count() const { return uploads_.size(); }

 private:
  struct Upload {
    std::vector<uint8_t> data;
    uint32_t bits = 0;  // pending base64 bits
    int pending = 0;    // how many of them
    std::chrono::steady_clock::time_point touched;
  };
  void drop_stale();

  std::size_t max_bytes_;
  Clock clock_;
  std::map<std::string, Upload, std::less<>> uploads_;
  std::size_t bytes_ = 0;
};

}  // namespace norla::platform
