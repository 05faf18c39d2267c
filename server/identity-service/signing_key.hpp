#pragma once
// The RSA key that signs identity tokens: read from a PEM file, or made at the
// first start and written there with mode 0600, so tokens stay valid across
// restarts and the key never sits readable by others.

#include "common/jwt.hpp"

#include <expected>
#include <string>

namespace tessary::identity_service {

// create: make the key when the file does not exist (the data folder's default
// key); otherwise a missing file is an error (a key named by option).
std::expected<server_common::RsaKey, std::string> load_signing_key(const std::string& path, bool create);

}  // namespace tessary::identity_service
