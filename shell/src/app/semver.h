#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norla::app {

// A semantic version (major.minor.patch, optional pre-release and build metadata).
struct SemVer {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
  std::vector<std::string> pre;
  std::string build;

  static std::optional<SemVer> parse(std::string_view text);
  std::string to_string() const;

  // Precedence order; build metadata is ignored.
  friend int compare(const SemVer& a, const SemVer& b);
  friend bool operator<(const SemVer& a, const SemVer& b) { return compare(a, b) < 0; }
  friend bool operator==(const SemVer& a, const SemVer& b) { return compare(a, b) == 0; }
};

}  // namespace norla::app
