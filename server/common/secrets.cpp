/*
 * Draws random bytes, hashes text and compares secrets with OpenSSL; same_secret hashes both sides
 * with sha256_hex and compares the digests.
 */
#include "secrets.hpp"

#include "jwt.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace tessary::server_common {

std::string random_token(std::size_t bytes) {
  std::vector<unsigned char> buffer(bytes);
  if (RAND_bytes(buffer.data(), static_cast<int>(buffer.size())) != 1) {
    std::fputs("the random generator failed\n", stderr);
    std::abort();
  }
  return base64url_encode(std::string_view(reinterpret_cast<const char*>(buffer.data()), buffer.size()));
}

std::string sha256_hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr);
  static const char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  // Each byte becomes two characters, high nibble first, so 0x3f gives "3f" and the 32-byte digest
  // 64 characters.
  for (unsigned int i = 0; i < size; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

bool same_secret(std::string_view a, std::string_view b) {
  // Compare digests so that the time does not reveal the length either.
  std::string da = sha256_hex(a), db = sha256_hex(b);
  // Both digests are 64 characters, so the compared length never depends on the inputs.
  return CRYPTO_memcmp(da.data(), db.data(), da.size()) == 0;
}

}  // namespace tessary::server_common
