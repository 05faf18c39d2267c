#pragma once
// Account passwords and ids: Argon2id hashes in libsodium's self-describing
// string form (salt and costs inside), and random account ids.
// REQUIRES: sodium_init() succeeded before any call.

#include <expected>
#include <string>
#include <string_view>

namespace tessary::identity_service {

// An account id: 28 random letters and digits, as the real service's look.
std::string random_account_id();

std::expected<std::string, std::string> hash_password(std::string_view password);

// True when password matches the stored hash. Takes about as long as hashing.
bool verify_password(std::string_view password, const std::string& stored_hash);

// Spends the time of one verification against a fixed hash, so that an unknown
// account answers no faster than a wrong password.
void verify_password_decoy(std::string_view password);

}  // namespace tessary::identity_service
