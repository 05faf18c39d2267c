/*
 * Implements the Store on one SQLite connection. open checks the schema version in user_version
 * and creates the tables on a fresh file. Each public method takes the store's mutex and runs one
 * prepared Statement, or a transaction for a password reset, then maps SQLite's result codes onto
 * expected values. Statement binds parameters in order and finalises itself; exec runs SQL with no
 * parameters; transaction wraps a body that returns an expected. The joined queries all select
 * account_columns first, so read_account can decode their rows alike.
 */
#include "store.hpp"

#include "text.hpp"

#include <sqlite3.h>

#include <initializer_list>
#include <variant>

namespace tessary::identity_service {

namespace {

// The newest schema open knows. A file stamped higher is refused, and 0 marks a fresh file that
// gets schema_v1.
constexpr int schema_version = 1;

// The ON DELETE CASCADE clauses only act because open turns foreign_keys on for this connection.
// Each refresh token keeps the generation it was issued under, for comparison with the account's.
constexpr const char* schema_v1 = R"sql(
CREATE TABLE accounts (
    id TEXT PRIMARY KEY,
    email TEXT NOT NULL UNIQUE,
    password_hash TEXT NOT NULL,
    generation INTEGER NOT NULL DEFAULT 0,
    created_at INTEGER NOT NULL
);
CREATE TABLE refresh_tokens (
    token_hash TEXT PRIMARY KEY,
    account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    generation INTEGER NOT NULL,
    created_at INTEGER NOT NULL
);
CREATE TABLE reset_codes (
    code_hash TEXT PRIMARY KEY,
    account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    expires_at INTEGER NOT NULL
);
CREATE INDEX refresh_tokens_account ON refresh_tokens(account_id);
CREATE INDEX reset_codes_account ON reset_codes(account_id);
)sql";

using Value = std::variant<std::string, std::int64_t>;

// One prepared statement with its parameters bound; finalised when it goes.
class Statement {
 public:
  // After a failed prepare stmt_ stays null, so binding is skipped, step reports SQLITE_ERROR and
  // error() carries SQLite's message.
  Statement(sqlite3* db, const char* sql, std::initializer_list<Value> params) : db_(db) {
    if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) {
      stmt_ = nullptr;
      return;
    }
    // SQLite counts parameters from 1, matched in order to the ? marks. SQLITE_TRANSIENT makes
    // SQLite copy each text at bind time.
    int index = 1;
    for (const Value& value : params) {
      if (auto* text = std::get_if<std::string>(&value))
        sqlite3_bind_text(stmt_, index, text->data(), static_cast<int>(text->size()), SQLITE_TRANSIENT);
      else
        sqlite3_bind_int64(stmt_, index, std::get<std::int64_t>(value));
      ++index;
    }
  }
  // sqlite3_finalize accepts a null statement, so a failed prepare needs no special case here.
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // SQLITE_ROW, SQLITE_DONE or an error code.
  int step() { return stmt_ ? sqlite3_step(stmt_) : SQLITE_ERROR; }
  // The byte count is asked for after the text pointer, so embedded NUL bytes survive. A NULL
  // column gives the empty string.
  std::string text(int column) const {
    auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column))) : std::string();
  }
  std::int64_t integer(int column) const { return sqlite3_column_int64(stmt_, column); }
  std::string error() const { return cat("database: ", sqlite3_errmsg(db_)); }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

// sqlite3_exec runs several semicolon-separated statements, which is how the whole schema goes in
// with one call. The message it allocates is freed before returning.
std::expected<void, std::string> exec(sqlite3* db, const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    std::string text = cat("database: ", message ? message : "error");
    sqlite3_free(message);
    return std::unexpected(text);
  }
  return {};
}

// Runs body inside BEGIN IMMEDIATE ... COMMIT, rolling back when it fails.
template <typename Body>
auto transaction(sqlite3* db, Body body) -> decltype(body()) {
  // IMMEDIATE takes the write lock at the start, so no other connection can write between a body's
  // SELECT and its UPDATE. The busy timeout set in open lets it wait rather than fail at once.
  if (auto begun = exec(db, "BEGIN IMMEDIATE"); !begun) return std::unexpected(begun.error());
  auto result = body();
  // A failed body rolls back and returns its own error, so the caller sees why the work failed,
  // not how the rollback went.
  if (!result) {
    (void)exec(db, "ROLLBACK");
    return result;
  }
  if (auto committed = exec(db, "COMMIT"); !committed) {
    (void)exec(db, "ROLLBACK");
    return std::unexpected(committed.error());
  }
  return result;
}

// The column order is what read_account decodes: id, email, password hash, generation.
constexpr const char* account_columns = "a.id, a.email, a.password_hash, a.generation";

// The account a reset code belongs to while the code lasts: (code hash, now).
const std::string account_of_live_reset_code =
    cat("SELECT ", account_columns,
        " FROM reset_codes c JOIN accounts a ON a.id = c.account_id WHERE c.code_hash = ? AND c.expires_at > ?");

// Every call here reads from column 0. find_refresh_token then reads the token's generation at
// column 4, right after these four.
Account read_account(const Statement& stmt, int first = 0) {
  return Account{stmt.text(first), stmt.text(first + 1), stmt.text(first + 2), stmt.integer(first + 3)};
}

}  // namespace

std::expected<std::unique_ptr<Store>, std::string> Store::open(const std::string& path) {
  sqlite3* db = nullptr;
  int rc =
      sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite may return a handle even when open fails; it carries the message and still must be
    // closed. A null handle means allocation failed.
    std::string text = cat("cannot open ", path, ": ", db ? sqlite3_errmsg(db) : "out of memory");
    sqlite3_close(db);
    return std::unexpected(text);
  }
  // From here the unique_ptr owns the handle, so every early return below closes the database
  // through ~Store.
  std::unique_ptr<Store> store(new Store(db));
  sqlite3_busy_timeout(db, 5000);
  // WAL lets readers run beside the one writer, and FULL syncs at each commit. foreign_keys has to
  // be set for each connection.
  for (const char* pragma : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=FULL", "PRAGMA foreign_keys=ON"})
    if (auto ok = exec(db, pragma); !ok) return std::unexpected(ok.error());

  Statement version(db, "PRAGMA user_version", {});
  if (version.step() != SQLITE_ROW) return std::unexpected(version.error());
  const std::int64_t found = version.integer(0);
  // For example, a file at user_version 2 is refused, so this build never writes into a schema it
  // does not know.
  if (found > schema_version)
    return std::unexpected(cat(path, " has schema version ", found, ", newer than this program's ", schema_version));
  // The tables and the version stamp go in one transaction, so a failure part-way leaves the file
  // at version 0.
  if (found == 0) {
    auto made = transaction(db, [&]() -> std::expected<void, std::string> {
      if (auto ok = exec(db, schema_v1); !ok) return ok;
      return exec(db, "PRAGMA user_version = 1");
    });
    if (!made) return std::unexpected(made.error());
  }
  return store;
}

Store::~Store() { sqlite3_close(db_); }

std::expected<bool, std::string> Store::create_account(const Account& account, std::int64_t now) {
  std::lock_guard lock(mutex_);
  // A duplicate e-mail changes no row instead of raising an error, so step still returns
  // SQLITE_DONE and the result is false. A clash on id still fails as an error.
  Statement insert(db_,
                   "INSERT INTO accounts (id, email, password_hash, generation, created_at) VALUES (?, ?, ?, ?, ?) "
                   "ON CONFLICT (email) DO NOTHING",
                   {account.id, account.email, account.password_hash, account.generation, now});
  if (insert.step() != SQLITE_DONE) return std::unexpected(insert.error());
  // sqlite3_changes counts the rows changed by the latest statement on this connection; the mutex
  // keeps other calls from running in between.
  return sqlite3_changes(db_) == 1;
}

std::expected<std::optional<Account>, std::string> Store::find_by_email(const std::string& email) {
  std::lock_guard lock(mutex_);
  // The match is byte for byte under SQLite's default collation, so any case folding has to happen
  // before the call.
  Statement select(db_, cat("SELECT ", account_columns, " FROM accounts a WHERE a.email = ?").c_str(), {email});
  switch (select.step()) {
    case SQLITE_ROW: return read_account(select);
    case SQLITE_DONE: return std::nullopt;
    default: return std::unexpected(select.error());
  }
}

std::expected<void, std::string> Store::add_refresh_token(const std::string& token_hash, const Account& account,
                                                          std::int64_t now) {
  std::lock_guard lock(mutex_);
  Statement insert(db_,
                   "INSERT INTO refresh_tokens (token_hash, account_id, generation, created_at) VALUES (?, ?, ?, ?)",
                   {token_hash, account.id, account.generation, now});
  if (insert.step() != SQLITE_DONE) return std::unexpected(insert.error());
  return {};
}

std::expected<std::optional<RefreshGrant>, std::string> Store::find_refresh_token(const std::string& token_hash) {
  std::lock_guard lock(mutex_);
  Statement select(db_,
                   cat("SELECT ", account_columns,
                       ", r.generation FROM refresh_tokens r JOIN accounts a ON a.id = r.account_id "
                       "WHERE r.token_hash = ?")
                       .c_str(),
                   {token_hash});
  switch (select.step()) {
    case SQLITE_ROW: {
      RefreshGrant grant{read_account(select), false};
      // Column 4 is the token's own generation. For example, a token stored at 0 read after one
      // reset, with the account now at 1, gives current false.
      grant.current = select.integer(4) == grant.account.generation;
      return grant;
    }
    case SQLITE_DONE: return std::nullopt;
    default: return std::unexpected(select.error());
  }
}

std::expected<void, std::string> Store::add_reset_code(const std::string& code_hash, const std::string& account_id,
                                                       std::int64_t expires_at) {
  std::lock_guard lock(mutex_);
  Statement insert(db_, "INSERT INTO reset_codes (code_hash, account_id, expires_at) VALUES (?, ?, ?)",
                   {code_hash, account_id, expires_at});
  if (insert.step() != SQLITE_DONE) return std::unexpected(insert.error());
  return {};
}

std::expected<std::optional<Account>, std::string> Store::find_reset_code(const std::string& code_hash,
                                                                          std::int64_t now) {
  std::lock_guard lock(mutex_);
  // The code counts as expired from its expires_at second on, the same boundary the sweep in
  // reset_password uses with <=.
  Statement select(db_, account_of_live_reset_code.c_str(), {code_hash, now});
  switch (select.step()) {
    case SQLITE_ROW: return read_account(select);
    case SQLITE_DONE: return std::nullopt;
    default: return std::unexpected(select.error());
  }
}

std::expected<std::optional<Account>, std::string> Store::reset_password(const std::string& code_hash,
                                                                         const std::string& new_hash,
                                                                         std::int64_t now) {
  std::lock_guard lock(mutex_);
  // Lookup, update and deletion share one transaction, so two requests with the same code cannot
  // both succeed, and a failure part-way leaves the account unchanged.
  return transaction(db_, [&]() -> std::expected<std::optional<Account>, std::string> {
    Statement select(db_, account_of_live_reset_code.c_str(), {code_hash, now});
    int rc = select.step();
    // No live code yields nullopt as a success value, so transaction commits the transaction,
    // which has written nothing.
    if (rc == SQLITE_DONE) return std::nullopt;
    if (rc != SQLITE_ROW) return std::unexpected(select.error());
    Account account = read_account(select);
    account.password_hash = new_hash;
    // Raising generation lapses the account's refresh tokens without deleting them: their stored
    // generation no longer matches, so find_refresh_token reports them as not current.
    account.generation += 1;
    Statement update(db_, "UPDATE accounts SET password_hash = ?, generation = ? WHERE id = ?",
                     {account.password_hash, account.generation, account.id});
    if (update.step() != SQLITE_DONE) return std::unexpected(update.error());
    // Every code of the account goes, so a second mail's link cannot undo this reset.
    Statement codes(db_, "DELETE FROM reset_codes WHERE account_id = ? OR expires_at <= ?", {account.id, now});
    if (codes.step() != SQLITE_DONE) return std::unexpected(codes.error());
    // The returned account carries the new hash and the raised generation, not the row as it was
    // read.
    return account;
  });
}

}  // namespace tessary::identity_service
