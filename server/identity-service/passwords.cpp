/*
 * Hashes and checks account passwords with libsodium's Argon2id string functions, and makes random
 * account ids. Every hash and every verification holds one of four semaphore slots while it runs,
 * through the Slot guard. At most four run at once, and further callers block until a slot frees.
 */
#include "passwords.hpp"

#include "common/secrets.hpp"

#include <sodium.h>

#include <semaphore>

namespace tessary::identity_service {

namespace {

// Each Argon2id run takes crypto_pwhash_MEMLIMIT_INTERACTIVE (64 MiB); a few at
// a time keep a burst of sign-ins from taking the machine's memory.
std::counting_semaphore<4> hashing_slots(4);

// RAII guard: the slot is released on every way out of the hashing call, including early returns.
struct Slot {
  Slot() { hashing_slots.acquire(); }
  ~Slot() { hashing_slots.release(); }
};

}  // namespace

std::string random_account_id() {
  static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string id;
  id.reserve(28);
  // randombytes_uniform picks among the 62 characters without modulo bias.
  for (int i = 0; i < 28; ++i) id += alphabet[randombytes_uniform(alphabet.size())];
  return id;
}

std::expected<std::string, std::string> hash_password(std::string_view password) {
  Slot slot;
  char out[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str(out, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                        crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0)
    return std::unexpected(std::string("password hashing ran out of memory"));
  return std::string(out);
}

bool verify_password(std::string_view password, const std::string& stored_hash) {
  Slot slot;
  return crypto_pwhash_str_verify(stored_hash.c_str(), password.data(), password.size()) == 0;
}

void verify_password_decoy(std::string_view password) {
  // Computed once, on first use, from a random token. If hashing fails the decoy stays empty, and
  // later calls spend no time.
  static const std::string decoy = [] {
    auto hash = hash_password(server_common::random_token());
    return hash ? *hash : std::string();
  }();
  if (!decoy.empty()) (void)verify_password(password, decoy);
}

}  // namespace tessary::identity_service
