/*
 * Verifies minisign signatures with libsodium. parse_public_key unwraps a base64 public-key file
 * into a key id and an Ed25519 key; verify_signature unwraps a base64 signature file and checks it
 * against that key and the data. Both decode the outer base64, split it into lines and decode the
 * inner base64 lines. Verification checks the key id, then the signature over the data, raw or
 * hashed with BLAKE2b, then the global signature over the signature bytes plus the trusted
 * comment, which is returned only when every check passes. libsodium is initialised once before
 * either runs.
 */
#include "minisign.hpp"

#include <sodium.h>

#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

namespace tessary::platform::updater {
namespace {

// Prefixes of the first and third lines of a signature file; the trusted one includes its space,
// which is cut off the returned comment.
constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

void ensure_sodium() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Initialisation failure ends the process instead of letting verification run on an unready
    // library.
    if (sodium_init() < 0) std::abort();  // no usable random source: nothing can be verified
  });
}

std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
  // An upper bound on decoded size: 8 characters leave room for 9 bytes though at most 6 can come
  // out.
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  std::size_t len = 0;
  const char* end = nullptr;
  // Whitespace is skipped, but decoding must consume the whole text, so trailing junk fails.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), " \t\r\n", &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

// Splits on "\n", dropping a "\r" before it and one trailing empty line.
std::vector<std::string_view> lines_of(std::string_view text) {
  // For "a\r\nb\n\n" this gives "a", "b" and one empty line; a lone trailing newline adds no line.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    // A last line without a newline ends the loop here.
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

}  // namespace

std::expected<PublicKey, std::string> parse_public_key(std::string_view encoded) {
  ensure_sodium();
  auto file = decode_base64(encoded);
  if (!file) return std::unexpected("the update public key is not base64");
  auto lines = lines_of(std::string_view(reinterpret_cast<const char*>(file->data()), file->size()));
  // A public-key file is exactly a comment line then the key line.
  if (lines.size() != 2 || !lines[0].starts_with(kUntrusted)) {
    return std::unexpected("the update public key is not a minisign public-key file");
  }
  auto raw = decode_base64(lines[1]);
  // The key line decodes to 42 bytes: the "Ed" algorithm tag, an 8-byte key id and a 32-byte key.
  if (!raw || raw->size() != 2 + 8 + 32 || (*raw)[0] != 'E' || (*raw)[1] != 'd') {
    return std::unexpected("the update public key is not a minisign Ed25519 key");
  }
  PublicKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.key.data(), raw->data() + 10, 32);
  return key;
}

std::expected<VerifiedSignature, std::string> verify_signature(const PublicKey& key, std::string_view signature,
                                                               std::string_view data) {
  ensure_sodium();
  auto file = decode_base64(signature);
  if (!file) return std::unexpected("the update signature is not base64");
  auto lines = lines_of(std::string_view(reinterpret_cast<const char*>(file->data()), file->size()));
  // A signature file has four lines: comment, signature, trusted comment, global signature.
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) {
    return std::unexpected("the update signature is not a minisign signature file");
  }
  auto sig = decode_base64(lines[1]);
  // 74 bytes: a 2-byte algorithm tag, the 8-byte key id and a 64-byte signature.
  if (!sig || sig->size() != 2 + 8 + 64) return std::unexpected("the update signature is malformed");
  auto global = decode_base64(lines[3]);
  if (!global || global->size() != 64) return std::unexpected("the update signature's global signature is malformed");

  VerifiedSignature result;
  std::string_view alg(reinterpret_cast<const char*>(sig->data()), 2);
  // "ED" means the signature covers a BLAKE2b hash of the data; "Ed" means it covers the data
  // itself.
  if (alg == "ED") {
    result.prehashed = true;
  } else if (alg != "Ed") {
    return std::unexpected("the update signature uses an unknown algorithm");
  }
  // A key-id mismatch is reported before any signature math, with its own message.
  if (std::memcmp(sig->data() + 2, key.key_id.data(), 8) != 0) {
    return std::unexpected("the update was signed with another key");
  }
  const std::uint8_t* sig_bytes = sig->data() + 10;

  int bad;
  if (result.prehashed) {
    std::uint8_t hash[crypto_generichash_BYTES_MAX];
    // The whole data is hashed to 64 bytes, unkeyed, in one pass.
    crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr, 0);
    bad = crypto_sign_verify_detached(sig_bytes, hash, sizeof hash, key.key.data());
  } else {
    bad = crypto_sign_verify_detached(sig_bytes, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                                      key.key.data());
  }
  // The trusted comment is taken only after the data's signature holds.
  if (bad != 0) return std::unexpected("the update's signature does not match its content");

  result.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  // The global signature covers the 64 signature bytes followed by the comment, binding that
  // comment to this signature.
  std::vector<std::uint8_t> signed_comment(sig_bytes, sig_bytes + 64);
  signed_comment.insert(signed_comment.end(), result.trusted_comment.begin(), result.trusted_comment.end());
  if (crypto_sign_verify_detached(global->data(), signed_comment.data(), signed_comment.size(), key.key.data()) != 0) {
    return std::unexpected("the update signature's trusted comment does not verify");
  }
  return result;
}

}  // namespace tessary::platform::updater
