#pragma once
// The identity service's accounts on one SQLite file (WAL, schema version in
// user_version): accounts with their Argon2id hashes, refresh tokens and reset
// codes stored only as SHA-256 hashes. Every call is one transaction; the store
// serialises callers itself, so one Store serves all request threads. Times are
// seconds since the epoch, passed in so tests can move the clock.

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

struct sqlite3;

namespace tessary::identity_service {

struct Account {
  std::string id;               // the "localId" and the tokens' "sub"
  std::string email;            // lower case, unique
  std::string password_hash;    // libsodium crypto_pwhash_str form
  std::int64_t generation = 0;  // raised by a password reset; older refresh tokens lapse
};

struct RefreshGrant {
  Account account;
  bool current = false;  // false: issued before the account's last password reset
};

class Store {
 public:
  // Opens or creates the database at path and brings its schema up to date.
  static std::expected<std::unique_ptr<Store>, std::string> open(const std::string& path);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // false: an account with that e-mail exists already.
  std::expected<bool, std::string> create_account(const Account& account, std::int64_t now);
  std::expected<std::optional<Account>, std::string> find_by_email(const std::string& email);

  std::expected<void, std::string> add_refresh_token(const std::string& token_hash, const Account& account,
                                                     std::int64_t now);
  std::expected<std::optional<RefreshGrant>, std::string> find_refresh_token(const std::string& token_hash);

  std::expected<void, std::string> add_reset_code(const std::string& code_hash, const std::string& account_id,
                                                  std::int64_t expires_at);
  // The account a reset code that has not expired belongs to; the code stays usable.
  std::expected<std::optional<Account>, std::string> find_reset_code(const std::string& code_hash, std::int64_t now);
  // Uses the code once: sets the new hash, lapses every refresh token and reset
  // code of the account. nullopt: no such code, or it expired.
  std::expected<std::optional<Account>, std::string> reset_password(const std::string& code_hash,
                                                                    const std::string& new_hash, std::int64_t now);

 private:
  explicit Store(sqlite3* db) : db_(db) {}
  std::mutex mutex_;
  sqlite3* db_;
};

}  // namespace tessary::identity_service
