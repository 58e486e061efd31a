#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace norla::assets {

// One embedded file: its request path and its Brotli-compressed bytes.
struct Entry {
  std::string_view path;
  std::span<const uint8_t> compressed;
};

using Table = std::span<const Entry>;

// The interface's production build, packed into the executable at build time.
Table embedded();

// What the app scheme answers for one request.
struct Response {
  std::string path;  // the table entry that answered
  std::string content_type;
  std::string body;
  std::optional<std::string> csp;  // set on HTML only
};

// Resolves a request path by the page's rules: "/" is "/index.html"; an
// unknown path is answered by path + ".html" when present, else "/index.html".
const Entry* resolve(Table table, std::string_view request_path);

// Resolves, decompresses and types one request.
Result<Response> serve(Table table, std::string_view request_path, std::string_view csp);

std::string content_type_for(std::string_view path);

// Brotli helpers shared by the packer and the server.
Result<std::string> decompress(std::span<const uint8_t> compressed);

}  // namespace norla::assets
