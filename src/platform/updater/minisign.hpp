#pragma once
// Minisign signatures, checked with libsodium. A signature file has four lines:
//   untrusted comment: <text>
//   base64(algorithm[2] key id[8] signature[64])    "Ed": Ed25519 over the file,
//                                                   "ED": Ed25519 over its BLAKE2b-512 hash
//   trusted comment: <text>
//   base64(global signature[64])                    Ed25519 over signature[64] + trusted comment
// A public-key file has two lines: an untrusted comment and
//   base64("Ed" key id[8] public key[32]).
#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace tessary::platform::updater {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

// `encoded` is the base64 text of a whole public-key file (the updater setting).
std::expected<PublicKey, std::string> parse_public_key(std::string_view encoded);

struct VerifiedSignature {
  std::string trusted_comment;
  bool prehashed = false;
};

// Verifies `data` against `signature`, the base64 text of a whole signature file.
// Succeeds only when the key ids match, the signature over the data (plain or
// pre-hashed) verifies and the global signature over the trusted comment verifies.
std::expected<VerifiedSignature, std::string> verify_signature(const PublicKey& key, std::string_view signature,
                                                               std::string_view data);

}  // namespace tessary::platform::updater
