#include "platform/uploads.h"

#include <algorithm>

namespace norla::platform {
namespace {

// 0-63 for the base64 alphabet, 64 for anything else.
struct Alphabet {
  uint8_t value[256];
  constexpr Alphabet() : value() {
    for (auto& v : value) v = 64;
    const char* symbols = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (uint8_t i = 0; i < 64; ++i) value[static_cast<unsigned char>(symbols[i])] = i;
  }
};
constexpr Alphabet kAlphabet;

}  // namespace

void UploadAssembler::drop_stale() {
  const auto now = clock_();
  for (auto it = uploads_.begin(); it != uploads_.end();) {
    if (now - it->second.touched >= kUnclaimedFor) {
      bytes_ -= it->second.data.size();
      it = uploads_.erase(it);
    } else {
      ++it;
    }
  }
}

Result<void> UploadAssembler::add(std::string_view id, std::string_view piece) {
  drop_stale();
  if (id.empty()) return make_error("malformed request");
  if (bytes_ + piece.size() / 4 * 3 > max_bytes_) {
    clear();
    return make_error("the request is too large");
  }
  auto it = uploads_.find(id);
  if (it == uploads_.end()) it = uploads_.emplace(std::string(id), Upload{}).first;
  Upload& upload = it->second;
  upload.touched = clock_();
  const std::size_t before = upload.data.size();
  // Grow geometrically: an archive arrives in dozens of pieces.
  const std::size_t most = before + (piece.size() / 4 + 1) * 3;
  if (upload.data.capacity() < most) upload.data.reserve(std::max(most, upload.data.capacity() * 2));
  upload.data.resize(most);
  uint8_t* out = upload.data.data() + before;
  uint32_t bits = upload.bits;
  int pending = upload.pending;
  for (char c : piece) {
    if (c == '=') break;  // padding ends a piece
    const uint8_t v = kAlphabet.value[static_cast<unsigned char>(c)];
    if (v == 64) {
      bytes_ -= before;
      uploads_.erase(it);
      return make_error("malformed request");
    }
    bits = (bits << 6) | v;
    pending += 6;
    if (pending >= 8) {
      pending -= 8;
      *out++ = static_cast<uint8_t>(bits >> pending);
    }
  }
  upload.bits = bits & 0xff;
  upload.pending = pending;
  upload.data.resize(static_cast<std::size_t>(out - upload.data.data()));
  bytes_ += upload.data.size() - before;
  return Ok{};
}

Result<std::map<std::string, std::vector<uint8_t>, std::less<>>> UploadAssembler::take(
    const std::vector<std::pair<std::string, std::string>>& refs) {
  drop_stale();
  std::map<std::string, std::vector<uint8_t>, std::less<>> out;
  bool missing = false;
  for (const auto& [key, id] : refs) {
    auto it = uploads_.find(id);
    if (it == uploads_.end()) {
      missing = true;
      continue;
    }
    bytes_ -= it->second.data.size();
    out[key] = std::move(it->second.data);
    uploads_.erase(it);
  }
  if (missing) return make_error("malformed request");
  return out;
}

void UploadAssembler::clear() {
  uploads_.clear();
  bytes_ = 0;
}

}  // namespace norla::platform
