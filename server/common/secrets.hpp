#pragma once
// Random secrets, their hashes and their comparison, from OpenSSL: what every service
// needs to hand out tokens and keys that are stored only hashed.

#include <cstddef>
#include <string>
#include <string_view>

namespace tessary::server_common {

// `bytes` random bytes from the system's generator as base64url text (256 bits: 43
// characters). Aborts the program when the generator fails: no weak fallback.
std::string random_token(std::size_t bytes = 32);

// Lower-case hex SHA-256 of the text.
std::string sha256_hex(std::string_view text);

// Equal texts, compared in time that does not depend on where they differ.
bool same_secret(std::string_view a, std::string_view b);

}  // namespace tessary::server_common
