#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

// Verification of minisign signatures: Ed25519 over the file itself ("Ed",
// legacy) or over its BLAKE2b-512 hash ("ED", what minisign makes by default),
// plus the second signature that binds the trusted comment to the first.
namespace norla::updater {

struct PublicKey {
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = true;  // "ED"
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<uint8_t, 64> global_signature{};
};

// Accepts the key line alone, the whole ".pub" file, or the ".pub" file as
// one base64 text (how the build carries it).
Result<PublicKey> parse_public_key(std::string_view text);

// Accepts the ".minisig" file, or that file as one base64 text.
Result<Signature> parse_signature(std::string_view text);

// Both signatures must verify against the key, and the key ids must match.
Result<void> verify(const PublicKey& key, const Signature& signature, std::span<const uint8_t> message);
// The same for a file, read in pieces; a legacy signature needs the whole
// file in memory, so it is refused above `max_legacy_bytes`.
Result<void> verify_file(const PublicKey& key, const Signature& signature, const std::filesystem::path& file,
                         uint64_t max_legacy_bytes = 512ull << 20);

// The texts the user sees when an update does not verify.
inline constexpr const char* kBadSignatureText = "the update's signature does not match its package";
inline constexpr const char* kOtherKeyText = "the update was signed with a key this app does not trust";
inline constexpr const char* kBadCommentText = "the update's trusted comment does not match its signature";

}  // namespace norla::updater
