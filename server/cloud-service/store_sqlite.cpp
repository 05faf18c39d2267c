// The SQLite body of the store: one file, WAL journal, a small pool of connections
// (one per concurrent caller). Writes that span rows run in BEGIN IMMEDIATE
// transactions; the dispatch claim is one UPDATE ... RETURNING statement, which
// SQLite runs under its single writer lock, so two claimers never share a task.

#include "store.hpp"

#include <sqlite3.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace tessary::cloud_service {

namespace {

// Entry N (counting from 0) takes a database from schema version N to N+1, and migrate runs the
// entries in order from the stored version. Editing an entry already applied to a file does not
// rerun it there, since versions already stored are skipped.
const char* const migrations[] = {
    // 1
    R"(CREATE TABLE chats (account TEXT NOT NULL, id TEXT NOT NULL, ts REAL NOT NULL, body TEXT NOT NULL,
                           PRIMARY KEY (account, id));
       CREATE TABLE api_keys (key_hash TEXT PRIMARY KEY, account TEXT NOT NULL, name TEXT NOT NULL,
                              created_at INTEGER NOT NULL);
       CREATE INDEX api_keys_account ON api_keys (account);
       CREATE TABLE tasks (account TEXT NOT NULL, id TEXT NOT NULL, seq INTEGER NOT NULL, task TEXT NOT NULL,
                           state TEXT NOT NULL, output TEXT NOT NULL DEFAULT '', sent_at INTEGER NOT NULL,
                           PRIMARY KEY (account, id));
       CREATE INDEX tasks_waiting ON tasks (account, state, sent_at, seq);
       CREATE TABLE links (code TEXT PRIMARY KEY, secret_hash TEXT NOT NULL, public_key TEXT NOT NULL,
                           expires_at INTEGER NOT NULL, account TEXT, email TEXT, sealed TEXT);
       CREATE TABLE sessions (id_hash TEXT PRIMARY KEY, account TEXT NOT NULL, email TEXT NOT NULL,
                              csrf TEXT NOT NULL, sealed_refresh TEXT NOT NULL, expires_at INTEGER NOT NULL);)",
    // 2: pulls read an account's chats newest first straight from an index
    "CREATE INDEX chats_by_ts ON chats (account, ts DESC, id);",
};

// One connection of the pool and its prepared statements, kept for reuse (keyed by
// the address of their SQL text, which is always a literal).
struct Connection {
  // Opened with SQLITE_OPEN_NOMUTEX, so the handle has no lock of its own; a Lease gives it to one
  // caller at a time.
  sqlite3* db = nullptr;
  // The key is the pointer, not the text: equal strings at different addresses get separate
  // entries, so only string literals should be passed as SQL.
  std::unordered_map<const char*, sqlite3_stmt*> statements;
  // Every cached statement is finalized before the close, so sqlite3_close_v2 has nothing left
  // that would defer closing the handle.
  ~Connection() {
    for (auto& [sql, stmt] : statements) sqlite3_finalize(stmt);
    sqlite3_close_v2(db);
  }
};

// One prepared statement: from the connection's cache (reset, not finalized, when it
// goes), or made for this use alone.
class Statement {
 public:
  // Looks the text up in the cache and prepares it only on a miss, with SQLITE_PREPARE_PERSISTENT.
  // On failure the slot is set back to null so a later call retries the prepare, and ok_ stays
  // false so the caller reports the connection's error.
  Statement(Connection& c, const char* sql) : cached_(true) {
    auto& slot = c.statements[sql];
    if (!slot && sqlite3_prepare_v3(c.db, sql, -1, SQLITE_PREPARE_PERSISTENT, &slot, nullptr) != SQLITE_OK) {
      sqlite3_finalize(slot);
      slot = nullptr;
    }
    stmt_ = slot;
    ok_ = stmt_ != nullptr;
  }
  // Used where only a raw handle exists, as in migrate: the statement is prepared for this one use
  // and finalized by the destructor.
  Statement(sqlite3* db, const char* sql) { ok_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) == SQLITE_OK; }
  // A cached statement is reset rather than finalized, which clears its bindings and ends a SELECT
  // left mid-result (key_known steps only once). Each method declares its Statement after its
  // Lease, so this runs before the connection goes back to the pool.
  ~Statement() {
    if (cached_)
      reset();
    else
      sqlite3_finalize(stmt_);
  }
  explicit operator bool() const { return ok_; }
  Statement& bind(int i, const std::string& text) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the string may be destroyed before step;
    // the explicit length keeps embedded zero bytes.
    sqlite3_bind_text(stmt_, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Statement& bind(int i, std::int64_t v) {
    sqlite3_bind_int64(stmt_, i, v);
    return *this;
  }
  Statement& bind_double(int i, double v) {
    sqlite3_bind_double(stmt_, i, v);
    return *this;
  }
  int step() { return sqlite3_step(stmt_); }
  // The text is fetched before its byte count so the count matches the text returned; a NULL
  // column gives an empty string.
  std::string text(int column) {
    auto p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column))) : std::string();
  }
  std::int64_t integer(int column) { return sqlite3_column_int64(stmt_, column); }
  bool is_null(int column) { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }
  // Called between rows of a batch so the same statement can be bound and stepped again.
  void reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }

 private:
  sqlite3_stmt* stmt_ = nullptr;
  bool ok_ = false;
  bool cached_ = false;
};

class SqliteStore final : public Store {
 public:
  bool single_writer() const override { return true; }

  // Opens `connections` handles to the same file. Each handle goes into all_ at once, so if a
  // later step fails, destroying the store closes the handles already open.
  Result<void> open(const std::string& path, int connections) {
    for (int i = 0; i < connections; ++i) {
      auto connection = std::make_unique<Connection>();
      sqlite3*& db = connection->db;
      if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                          nullptr) != SQLITE_OK) {
        std::string why = db ? sqlite3_errmsg(db) : "out of memory";
        return std::unexpected("cannot open " + path + ": " + why);
      }
      free_.push_back(connection.get());
      all_.push_back(std::move(connection));
      // A statement waits up to 10 s for a lock held by another connection or process before it
      // fails with SQLITE_BUSY.
      sqlite3_busy_timeout(db, 10000);
      // FULL: an acknowledged write is on disk, not only handed to the system.
      if (auto ok = exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA foreign_keys=ON;"); !ok)
        return ok;
      // Only the first handle migrates, and it does so before the others are opened, so every
      // later handle sees the finished schema.
      if (i == 0)
        if (auto ok = migrate(db); !ok) return ok;
    }
    return {};
  }

  // The ORDER BY matches the chats_by_ts index. A step error after some rows discards the partial
  // list.
  Result<std::vector<std::string>> pull_chats(const std::string& account) override {
    Lease db(*this);
    Statement s(db, "SELECT body FROM chats WHERE account = ? ORDER BY ts DESC, id");
    if (!s) return fail(db.raw());
    s.bind(1, account);
    std::vector<std::string> out;
    int rc;
    while ((rc = s.step()) == SQLITE_ROW) out.push_back(s.text(0));
    if (rc != SQLITE_DONE) return fail(db.raw());
    return out;
  }

  Result<int> push_chats(const std::string& account, const std::vector<ChatRecord>& chats) override {
    Lease db(*this);
    // BEGIN IMMEDIATE takes the write lock before the first insert, so the whole batch is stored
    // or none of it is.
    if (auto ok = exec(db.raw(), "BEGIN IMMEDIATE"); !ok) return std::unexpected(ok.error());
    // A stored chat is replaced only by a later ts. Stored ts 10 with incoming 9 changes nothing
    // and adds 0 to the count; incoming 12 replaces it and adds 1.
    Statement s(db,
                "INSERT INTO chats (account, id, ts, body) VALUES (?, ?, ?, ?) "
                "ON CONFLICT (account, id) DO UPDATE SET ts = excluded.ts, body = excluded.body "
                "WHERE excluded.ts > chats.ts");
    int stored = 0;
    for (const auto& chat : chats) {
      // A failed prepare leaves s false: the loop stops and the check after it rolls back, even
      // for an empty list.
      if (!s) break;
      s.bind(1, account).bind(2, chat.id).bind_double(3, chat.ts).bind(4, chat.body);
      if (s.step() != SQLITE_DONE) return rollback(db.raw());
      stored += sqlite3_changes(db.raw());
      s.reset();
    }
    if (!s) return rollback(db.raw());
    // An empty batch still commits and returns 0. A failing COMMIT is rolled back and reported
    // like a failing row.
    if (auto ok = exec(db.raw(), "COMMIT"); !ok) return rollback(db.raw());
    return stored;
  }

  // Ids that are not stored, or that repeat in the list, add 0 to the count, because
  // sqlite3_changes reports only rows this DELETE removed.
  Result<int> delete_chats(const std::string& account, const std::vector<std::string>& ids) override {
    Lease db(*this);
    if (auto ok = exec(db.raw(), "BEGIN IMMEDIATE"); !ok) return std::unexpected(ok.error());
    Statement s(db, "DELETE FROM chats WHERE account = ? AND id = ?");
    int removed = 0;
    for (const auto& id : ids) {
      if (!s) break;
      s.bind(1, account).bind(2, id);
      if (s.step() != SQLITE_DONE) return rollback(db.raw());
      removed += sqlite3_changes(db.raw());
      s.reset();
    }
    if (!s) return rollback(db.raw());
    if (auto ok = exec(db.raw(), "COMMIT"); !ok) return rollback(db.raw());
    return removed;
  }

  Result<void> create_key(const std::string& account, const std::string& name, const std::string& key_hash,
                          std::int64_t now) override {
    Lease db(*this);
    // key_hash is the primary key, so inserting the same hash again fails with a constraint error,
    // reported as a database failure.
    Statement s(db, "INSERT INTO api_keys (key_hash, account, name, created_at) VALUES (?, ?, ?, ?)");
    if (!s || s.bind(1, key_hash).bind(2, account).bind(3, name).bind(4, now).step() != SQLITE_DONE)
      return fail_void(db.raw());
    return {};
  }

  Result<bool> key_known(const std::string& key_hash) override {
    Lease db(*this);
    Statement s(db, "SELECT 1 FROM api_keys WHERE key_hash = ?");
    if (!s) return fail(db.raw());
    // One step decides it: a row means the hash is stored, and SQLITE_DONE means it is not.
    int rc = s.bind(1, key_hash).step();
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return fail(db.raw());
    return rc == SQLITE_ROW;
  }

  Result<void> send_task(const std::string& account, const std::string& id, const std::string& task,
                         std::int64_t now) override {
    Lease db(*this);
    // seq is one more than the account's highest and is computed inside the same statement under
    // the write lock. An account holding seqs 1 to 3 gets 4, and its first task gets 1. A repeated
    // (account, id) fails on the primary key.
    Statement s(db,
                "INSERT INTO tasks (account, id, seq, task, state, sent_at) VALUES "
                "(?1, ?2, (SELECT COALESCE(MAX(seq), 0) + 1 FROM tasks WHERE account = ?1), ?3, 'waiting', ?4)");
    if (!s || s.bind(1, account).bind(2, id).bind(3, task).bind(4, now).step() != SQLITE_DONE)
      return fail_void(db.raw());
    return {};
  }

  Result<std::optional<Task>> claim_task(const std::string& account, std::int64_t sent_after) override {
    Lease db(*this);
    // Picks the waiting task with the earliest sent_at after sent_after, with seq breaking ties,
    // and marks it running in the same statement.
    Statement s(db,
                "UPDATE tasks SET state = 'running' WHERE rowid = (SELECT rowid FROM tasks WHERE account = ?1 "
                "AND state = 'waiting' AND sent_at > ?2 ORDER BY sent_at, seq LIMIT 1) RETURNING id, task");
    if (!s) return fail(db.raw());
    int rc = s.bind(1, account).bind(2, sent_after).step();
    // SQLITE_DONE on the first step means no task matched and nothing was changed.
    if (rc == SQLITE_DONE) return std::optional<Task>();
    if (rc != SQLITE_ROW) return fail(db.raw());
    Task task{s.text(0), s.text(1)};
    // Steps again so the statement runs to completion before its row is handed back; the rowid
    // subquery selects at most one row.
    if (s.step() != SQLITE_DONE) return fail(db.raw());
    return std::optional<Task>(std::move(task));
  }

  Result<bool> update_task(const std::string& account, const std::string& id, const std::string& state,
                           const std::string& output) override {
    Lease db(*this);
    // Tasks still waiting are skipped, so a task must be claimed before its state or output can
    // change. The result is false for such a task and for an unknown id. Any other state may be
    // overwritten again.
    Statement s(db, "UPDATE tasks SET state = ?, output = ? WHERE account = ? AND id = ? AND state <> 'waiting'");
    if (!s || s.bind(1, state).bind(2, output).bind(3, account).bind(4, id).step() != SQLITE_DONE)
      return fail(db.raw());
    return sqlite3_changes(db.raw()) > 0;
  }

  Result<std::optional<TaskState>> task_state(const std::string& account, const std::string& id) override {
    Lease db(*this);
    Statement s(db, "SELECT state, output, sent_at FROM tasks WHERE account = ? AND id = ?");
    if (!s) return fail(db.raw());
    int rc = s.bind(1, account).bind(2, id).step();
    if (rc == SQLITE_DONE) return std::optional<TaskState>();
    if (rc != SQLITE_ROW) return fail(db.raw());
    return std::optional<TaskState>(TaskState{s.text(0), s.text(1), s.integer(2)});
  }

  Result<bool> create_link(const std::string& code, const Link& link) override {
    Lease db(*this);
    // DO NOTHING turns a code already taken into a false result instead of an error. account,
    // email and sealed stay NULL, which marks the link as not yet approved.
    Statement s(db,
                "INSERT INTO links (code, secret_hash, public_key, expires_at) VALUES (?, ?, ?, ?) "
                "ON CONFLICT (code) DO NOTHING");
    if (!s || s.bind(1, code).bind(2, link.secret_hash).bind(3, link.public_key).bind(4, link.expires_at).step() !=
                  SQLITE_DONE)
      return fail(db.raw());
    return sqlite3_changes(db.raw()) > 0;
  }

  Result<std::optional<Link>> find_link(const std::string& code, std::int64_t now) override {
    Lease db(*this);
    // Expired links read as absent even before purge deletes them; the fourth column is 1 once the
    // link has been approved.
    Statement s(db,
                "SELECT secret_hash, public_key, expires_at, account IS NOT NULL FROM links "
                "WHERE code = ? AND expires_at > ?");
    if (!s) return fail(db.raw());
    int rc = s.bind(1, code).bind(2, now).step();
    if (rc == SQLITE_DONE) return std::optional<Link>();
    if (rc != SQLITE_ROW) return fail(db.raw());
    return std::optional<Link>(Link{s.text(0), s.text(1), s.integer(2), s.integer(3) != 0});
  }

  Result<bool> approve_link(const std::string& code, const std::string& account, const std::string& email,
                            const std::string& sealed, std::int64_t now) override {
    Lease db(*this);
    // Only an unexpired link with no account can be approved, so approval succeeds once. An
    // unknown, expired or already approved code gives false.
    Statement s(db,
                "UPDATE links SET account = ?, email = ?, sealed = ? WHERE code = ? AND account IS NULL "
                "AND expires_at > ?");
    if (!s || s.bind(1, account).bind(2, email).bind(3, sealed).bind(4, code).bind(5, now).step() != SQLITE_DONE)
      return fail(db.raw());
    return sqlite3_changes(db.raw()) > 0;
  }

  Result<std::optional<ApprovedLink>> consume_link(const std::string& code, std::int64_t now) override {
    Lease db(*this);
    // Reading and deleting in one statement makes an approved link usable once: a second call with
    // the same code finds no row and returns empty.
    Statement s(db,
                "DELETE FROM links WHERE code = ? AND account IS NOT NULL AND expires_at > ? RETURNING email, sealed");
    if (!s) return fail(db.raw());
    int rc = s.bind(1, code).bind(2, now).step();
    if (rc == SQLITE_DONE) return std::optional<ApprovedLink>();
    if (rc != SQLITE_ROW) return fail(db.raw());
    ApprovedLink out{s.text(0), s.text(1)};
    if (s.step() != SQLITE_DONE) return fail(db.raw());
    return std::optional<ApprovedLink>(std::move(out));
  }

  Result<void> create_session(const std::string& id_hash, const Session& session) override {
    Lease db(*this);
    Statement s(db,
                "INSERT INTO sessions (id_hash, account, email, csrf, sealed_refresh, expires_at) "
                "VALUES (?, ?, ?, ?, ?, ?)");
    if (!s || s.bind(1, id_hash)
                      .bind(2, session.account)
                      .bind(3, session.email)
                      .bind(4, session.csrf)
                      .bind(5, session.sealed_refresh)
                      .bind(6, session.expires_at)
                      .step() != SQLITE_DONE)
      return fail_void(db.raw());
    return {};
  }

  Result<std::optional<Session>> find_session(const std::string& id_hash, std::int64_t now) override {
    Lease db(*this);
    // Expired sessions read as absent even while their rows remain.
    Statement s(db,
                "SELECT account, email, csrf, sealed_refresh, expires_at FROM sessions "
                "WHERE id_hash = ? AND expires_at > ?");
    if (!s) return fail(db.raw());
    int rc = s.bind(1, id_hash).bind(2, now).step();
    if (rc == SQLITE_DONE) return std::optional<Session>();
    if (rc != SQLITE_ROW) return fail(db.raw());
    return std::optional<Session>(Session{s.text(0), s.text(1), s.text(2), s.text(3), s.integer(4)});
  }

  Result<void> delete_session(const std::string& id_hash) override {
    Lease db(*this);
    // Deleting an unknown id is not an error.
    Statement s(db, "DELETE FROM sessions WHERE id_hash = ?");
    if (!s || s.bind(1, id_hash).step() != SQLITE_DONE) return fail_void(db.raw());
    return {};
  }

  // Each DELETE commits on its own, and evaluation stops at the first failure, leaving earlier
  // deletions in place. Tasks go once sent_at is at or before now minus 604800 (a week when now
  // counts seconds).
  Result<void> purge(std::int64_t now) override {
    Lease db(*this);
    Statement links(db, "DELETE FROM links WHERE expires_at <= ?");
    Statement sessions(db, "DELETE FROM sessions WHERE expires_at <= ?");
    Statement tasks(db, "DELETE FROM tasks WHERE sent_at <= ?");
    if (!links || !sessions || !tasks || links.bind(1, now).step() != SQLITE_DONE ||
        sessions.bind(1, now).step() != SQLITE_DONE || tasks.bind(1, now - 7 * 86400).step() != SQLITE_DONE)
      return fail_void(db.raw());
    return {};
  }

 private:
  // A connection for the length of one call.
  class Lease {
   public:
    // Blocks until a connection is free. Connections are taken from the back of free_, so the one
    // returned most recently goes out first.
    explicit Lease(SqliteStore& store) : store_(store) {
      std::unique_lock lock(store_.mutex_);
      store_.available_.wait(lock, [&] { return !store_.free_.empty(); });
      c_ = store_.free_.back();
      store_.free_.pop_back();
    }
    ~Lease() {
      {
        std::lock_guard lock(store_.mutex_);
        store_.free_.push_back(c_);
      }
      // Notifying after the lock is released lets the woken waiter take the mutex at once.
      store_.available_.notify_one();
    }
    // Lets a Lease be passed where a Connection& is expected, which selects Statement's caching
    // constructor.
    operator Connection&() const { return *c_; }
    sqlite3* raw() const { return c_->db; }

   private:
    SqliteStore& store_;
    Connection* c_;
  };

  // Runs one or more statements that return no rows. The message is sqlite3_exec's own text when
  // it set one, otherwise the connection's.
  static Result<void> exec(sqlite3* db, const char* sql) {
    char* error = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
      std::string why = error ? error : sqlite3_errmsg(db);
      sqlite3_free(error);
      return std::unexpected("database: " + why);
    }
    return {};
  }
  // Reads the connection's latest error, so it must be called before another call on the same
  // handle replaces that error.
  static std::unexpected<std::string> fail(sqlite3* db) {
    return std::unexpected("database: " + std::string(sqlite3_errmsg(db)));
  }
  static Result<void> fail_void(sqlite3* db) { return fail(db); }
  // The failure's message is captured before ROLLBACK, and the rollback's own outcome is ignored.
  static std::unexpected<std::string> rollback(sqlite3* db) {
    auto why = fail(db);
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    return why;
  }

  // The whole migration runs in one BEGIN IMMEDIATE transaction, so a second process opening the
  // same file waits and then finds the version already raised. A new, empty schema_version table
  // gives version 0.
  static Result<void> migrate(sqlite3* db) {
    if (auto ok = exec(db, "BEGIN IMMEDIATE; CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL);");
        !ok)
      return ok;
    std::int64_t version = 0;
    {
      Statement s(db, "SELECT MAX(version) FROM schema_version");
      if (s && s.step() == SQLITE_ROW && !s.is_null(0)) version = s.integer(0);
    }
    const std::int64_t latest = static_cast<std::int64_t>(std::size(migrations));
    // A file written by a program that knows more migrations is refused, not opened with a schema
    // this code does not know.
    if (version > latest) {
      exec(db, "ROLLBACK");
      return std::unexpected("the database has schema version " + std::to_string(version) +
                             ", newer than this program knows (" + std::to_string(latest) + ")");
    }
    // migrations[v] moves version v to v + 1. A file at version 1, with two entries known, runs
    // only index 1 and records version 2. A failing step rolls back every step of this run.
    for (auto v = version; v < latest; ++v) {
      if (auto ok = exec(db, migrations[v]); !ok) {
        exec(db, "ROLLBACK");
        return ok;
      }
      Statement s(db, "INSERT INTO schema_version (version) VALUES (?)");
      s.bind(1, v + 1).step();
    }
    return exec(db, "COMMIT");
  }

  // Guards free_; available_ is signaled each time a connection is returned.
  std::mutex mutex_;
  std::condition_variable available_;
  // all_ owns every connection for the store's lifetime; free_ borrows the ones not leased.
  std::vector<std::unique_ptr<Connection>> all_;
  std::vector<Connection*> free_;
};

}  // namespace

// The pool holds 8 connections, so at most 8 calls use the database at once and a ninth waits
// inside Lease.
Result<std::unique_ptr<Store>> open_sqlite_store(const std::string& path) {
  // Memory statistics take a global lock on every allocation; nothing here reads them.
  static std::once_flag configured;
  // sqlite3_config is only allowed before SQLite initializes; call_once runs it once per process,
  // however many stores are opened.
  std::call_once(configured, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
  auto store = std::make_unique<SqliteStore>();
  if (auto ok = store->open(path, 8); !ok) return std::unexpected(ok.error());
  return std::unique_ptr<Store>(std::move(store));
}

Result<std::unique_ptr<Store>> open_store(const std::string& where) {
  if (where.starts_with("postgresql://") || where.starts_with("postgres://")) return open_postgres_store(where);
  if (where.starts_with("pg:")) return open_postgres_store(where.substr(3));
  return open_sqlite_store(where);
}

}  // namespace tessary::cloud_service
