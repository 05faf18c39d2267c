/*
 * Implements both sealing schemes with libsodium. derive() hashes a secret under a per-purpose
 * BLAKE2b key, so one secret yields unrelated keys for different uses. For device links, the
 * derived 32 bytes seed a crypto_box key pair: link_public_key publishes the public half,
 * seal_to_link seals anonymously to it, and open_with_link_secret re-derives the same pair to open
 * the box. For site sessions, a secretbox key derived from the cookie encrypts the text, with a
 * random nonce stored in front of it. Public keys and sealed values are exchanged as base64url
 * text, and the derived secrets are zeroed once used.
 */
#include "sealing.hpp"

#include "common/jwt.hpp"

#include <sodium.h>

#include <array>
#include <vector>

namespace tessary::cloud_service {

namespace {

using server_common::base64url_decode;
using server_common::base64url_encode;

// A 32-byte key from a secret, separated by purpose.
std::array<unsigned char, 32> derive(std::string_view secret, std::string_view purpose) {
  std::array<unsigned char, 32> out{};
  std::array<unsigned char, crypto_generichash_KEYBYTES> key{};
  // The purpose is hashed unkeyed into a key, then the secret is hashed under that key. Changing
  // either the secret or the purpose gives an unrelated 32-byte result.
  crypto_generichash(key.data(), key.size(), reinterpret_cast<const unsigned char*>(purpose.data()), purpose.size(),
                     nullptr, 0);
  crypto_generichash(out.data(), out.size(), reinterpret_cast<const unsigned char*>(secret.data()), secret.size(),
                     key.data(), key.size());
  return out;
}

struct KeyPair {
  std::array<unsigned char, crypto_box_PUBLICKEYBYTES> pk{};
  std::array<unsigned char, crypto_box_SECRETKEYBYTES> sk{};
  // The destructor wipes the secret half on every exit from the scope that holds the pair.
  ~KeyPair() { sodium_memzero(sk.data(), sk.size()); }
};

void link_pair(std::string_view secret, KeyPair& pair) {
  // The seed depends only on the secret. Anyone holding the same secret therefore rebuilds the
  // same key pair, and the secret key never needs storing.
  auto seed = derive(secret, "tessary device link key");
  crypto_box_seed_keypair(pair.pk.data(), pair.sk.data(), seed.data());
  sodium_memzero(seed.data(), seed.size());
}

std::string_view as_text(const std::vector<unsigned char>& v) {
  return {reinterpret_cast<const char*>(v.data()), v.size()};
}

}  // namespace

std::string link_public_key(std::string_view link_secret) {
  KeyPair pair;
  link_pair(link_secret, pair);
  return base64url_encode(std::string_view(reinterpret_cast<const char*>(pair.pk.data()), pair.pk.size()));
}

std::optional<std::string> seal_to_link(std::string_view plain, std::string_view public_key) {
  auto pk = base64url_decode(public_key);
  // A public key that is not base64url, or is not exactly crypto_box_PUBLICKEYBYTES long, yields
  // nullopt instead of a sealed value.
  if (!pk || pk->size() != crypto_box_PUBLICKEYBYTES) return std::nullopt;
  // A sealed box is the plaintext plus crypto_box_SEALBYTES of overhead, for the ephemeral public
  // key and the tag.
  std::vector<unsigned char> out(plain.size() + crypto_box_SEALBYTES);
  if (crypto_box_seal(out.data(), reinterpret_cast<const unsigned char*>(plain.data()), plain.size(),
                      reinterpret_cast<const unsigned char*>(pk->data())) != 0)
    return std::nullopt;
  return base64url_encode(as_text(out));
}

std::optional<std::string> open_with_link_secret(std::string_view sealed, std::string_view link_secret) {
  auto box = base64url_decode(sealed);
  // A box shorter than the seal overhead cannot hold even an empty message. This check also keeps
  // the size subtraction below from wrapping.
  if (!box || box->size() < crypto_box_SEALBYTES) return std::nullopt;
  KeyPair pair;
  link_pair(link_secret, pair);
  std::string plain(box->size() - crypto_box_SEALBYTES, '\0');
  // A wrong secret or any altered byte makes the open fail, and the result is nullopt.
  if (crypto_box_seal_open(reinterpret_cast<unsigned char*>(plain.data()),
                           reinterpret_cast<const unsigned char*>(box->data()), box->size(), pair.pk.data(),
                           pair.sk.data()) != 0)
    return std::nullopt;
  return plain;
}

std::string seal_with_cookie(std::string_view plain, std::string_view cookie) {
  auto key = derive(cookie, "tessary site session");
  // Layout: the nonce first, then what crypto_secretbox_easy writes (the MAC followed by the
  // ciphertext).
  std::vector<unsigned char> out(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + plain.size());
  // A fresh random nonce for each seal, so sealing the same token twice under one cookie gives
  // different text.
  randombytes_buf(out.data(), crypto_secretbox_NONCEBYTES);
  crypto_secretbox_easy(out.data() + crypto_secretbox_NONCEBYTES, reinterpret_cast<const unsigned char*>(plain.data()),
                        plain.size(), out.data(), key.data());
  sodium_memzero(key.data(), key.size());
  return base64url_encode(as_text(out));
}

std::optional<std::string> open_with_cookie(std::string_view sealed, std::string_view cookie) {
  auto box = base64url_decode(sealed);
  // The box must hold at least the nonce and the MAC; an empty plaintext gives exactly that
  // minimum.
  if (!box || box->size() < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES) return std::nullopt;
  auto key = derive(cookie, "tessary site session");
  const auto* bytes = reinterpret_cast<const unsigned char*>(box->data());
  std::string plain(box->size() - crypto_secretbox_NONCEBYTES - crypto_secretbox_MACBYTES, '\0');
  int rc =
      crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()), bytes + crypto_secretbox_NONCEBYTES,
                                 box->size() - crypto_secretbox_NONCEBYTES, bytes, key.data());
  // The key is wiped before rc is checked, so both outcomes clear it.
  sodium_memzero(key.data(), key.size());
  if (rc != 0) return std::nullopt;
  return plain;
}

}  // namespace tessary::cloud_service
