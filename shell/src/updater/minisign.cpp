#include "updater/minisign.h"

#include <sodium.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <vector>

namespace norla::updater {
namespace {

constexpr std::string_view kTrustedPrefix = "trusted comment: ";

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

std::optional<std::vector<uint8_t>> base64(std::string_view text) {
  text = trim(text);
  std::vector<uint8_t> out(text.size() / 4 * 3 + 3);
  size_t length = 0;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  out.resize(length);
  return out;
}

std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// A text that is not itself the file may be the file in base64.
std::optional<std::string> unwrapped(std::string_view text) {
  auto decoded = base64(text);
  if (!decoded) return std::nullopt;
  return std::string(decoded->begin(), decoded->end());
}

bool init_sodium() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

Result<void> check_global(const PublicKey& key, const Signature& signature) {
  std::vector<uint8_t> signed_part(signature.signature.begin(), signature.signature.end());
  signed_part.insert(signed_part.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (crypto_sign_verify_detached(signature.global_signature.data(), signed_part.data(), signed_part.size(),
                                  key.key.data()) != 0)
    return make_error(kBadCommentText);
  return Ok{};
}

Result<void> check_key(const PublicKey& key, const Signature& signature) {
  if (!init_sodium()) return make_error("the cryptography library could not start");
  if (key.key_id != signature.key_id) return make_error(kOtherKeyText);
  return Ok{};
}

}  // namespace

Result<PublicKey> parse_public_key(std::string_view text) {
  text = trim(text);
  auto bad = [] { return make_error("the update key is not a minisign public key"); };
  if (starts_with(text, "untrusted comment:")) {
    auto all = lines(text);
    if (all.size() < 2) return bad();
    text = trim(all[1]);
  } else if (text.size() != 56) {
    auto inner = unwrapped(text);
    if (!inner || !starts_with(trim(*inner), "untrusted comment:")) return bad();
    return parse_public_key(*inner);
  }
  auto raw = base64(text);
  if (!raw || raw->size() != 42 || (*raw)[0] != 'E' || (*raw)[1] != 'd') return bad();
  PublicKey key;
  std::copy(raw->begin() + 2, raw->begin() + 10, key.key_id.begin());
  std::copy(raw->begin() + 10, raw->end(), key.key.begin());
  return key;
}

Result<Signature> parse_signature(std::string_view text) {
  text = trim(text);
  auto bad = [] { return make_error("the update's signature is not a minisign signature"); };
  if (!starts_with(text, "untrusted comment:")) {
    auto inner = unwrapped(text);
    if (!inner || !starts_with(trim(*inner), "untrusted comment:")) return bad();
    return parse_signature(*inner);
  }
  auto all = lines(text);
  if (all.size() < 4 || !starts_with(all[2], kTrustedPrefix)) return bad();
  auto first = base64(all[1]);
  auto global = base64(all[3]);
  if (!first || first->size() != 74 || !global || global->size() != 64) return bad();
  Signature s;
  if ((*first)[0] == 'E' && (*first)[1] == 'D')
    s.prehashed = true;
  else if ((*first)[0] == 'E' && (*first)[1] == 'd')
    s.prehashed = false;
  else
    return make_error("the update's signature uses an unknown algorithm");
  std::copy(first->begin() + 2, first->begin() + 10, s.key_id.begin());
  std::copy(first->begin() + 10, first->end(), s.signature.begin());
  s.trusted_comment = std::string(all[2].substr(kTrustedPrefix.size()));
  std::copy(global->begin(), global->end(), s.global_signature.begin());
  return s;
}

Result<void> verify(const PublicKey& key, const Signature& signature, std::span<const uint8_t> message) {
  NORLA_TRY(check_key(key, signature));
  std::array<uint8_t, crypto_generichash_BYTES_MAX> hash;
  const uint8_t* signed_data = message.data();
  size_t signed_size = message.size();
  if (signature.prehashed) {
    crypto_generichash(hash.data(), hash.size(), message.data(), message.size(), nullptr, 0);
    signed_data = hash.data();
    signed_size = hash.size();
  }
  if (crypto_sign_verify_detached(signature.signature.data(), signed_data, signed_size, key.key.data()) != 0)
    return make_error(kBadSignatureText);
  return check_global(key, signature);
}

Result<void> verify_file(const PublicKey& key, const Signature& signature, const std::filesystem::path& file,
                         uint64_t max_legacy_bytes) {
  NORLA_TRY(check_key(key, signature));
  std::unique_ptr<FILE, int (*)(FILE*)> in(std::fopen(file.c_str(), "rb"), &std::fclose);
  if (!in) return make_error("the downloaded update could not be read");
  std::vector<uint8_t> buffer(1 << 16);
  if (!signature.prehashed) {
    std::vector<uint8_t> whole;
    for (size_t n; (n = std::fread(buffer.data(), 1, buffer.size(), in.get())) > 0;) {
      if (whole.size() + n > max_legacy_bytes) return make_error("the update is too large for its signature's kind");
      whole.insert(whole.end(), buffer.begin(), buffer.begin() + n);
    }
    if (std::ferror(in.get())) return make_error("the downloaded update could not be read");
    return verify(key, signature, whole);
  }
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
  for (size_t n; (n = std::fread(buffer.data(), 1, buffer.size(), in.get())) > 0;)
    crypto_generichash_update(&state, buffer.data(), n);
  if (std::ferror(in.get())) return make_error("the downloaded update could not be read");
  std::array<uint8_t, crypto_generichash_BYTES_MAX> hash;
  crypto_generichash_final(&state, hash.data(), hash.size());
  if (crypto_sign_verify_detached(signature.signature.data(), hash.data(), hash.size(), key.key.data()) != 0)
    return make_error(kBadSignatureText);
  return check_global(key, signature);
}

}  // namespace norla::updater
