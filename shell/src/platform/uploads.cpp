#include "platform/uploads.h"

namespace norla::platform {
namespace {

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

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
  upload.data.reserve(before + piece.size() / 4 * 3 + 3);
  for (char c : piece) {
    if (c == '=') break;  // padding ends a piece
    int v = base64_value(c);
    if (v < 0) {
      bytes_ -= before;
      uploads_.erase(it);
      return make_error("malformed request");
    }
    upload.bits = (upload.bits << 6) | static_cast<uint32_t>(v);
    upload.pending += 6;
    if (upload.pending >= 8) {
      upload.pending -= 8;
      upload.data.push_back(static_cast<uint8_t>((upload.bits >> upload.pending) & 0xff));
    }
  }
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
