// The PostgreSQL body of the store, through libpq: a pool of connections, every
// statement with parameters (never text pasted into SQL). Several service instances
// may share one database: the schema is brought up to date under an advisory lock,
// and the dispatch claim takes the oldest waiting task with FOR UPDATE SKIP LOCKED,
// so concurrent claimers in any instance each get a different task or none.

#include "store.hpp"

#include <libpq-fe.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace tessary::cloud_service {

namespace {

// Each entry is one schema step, and entry i brings the schema to version i + 1. migrate counts
// applied steps in schema_version and runs only the later entries, so a new step must go at the
// end, and an entry that was already applied is never run again once changed.
const char* const migrations[] = {
    // 1
    R"(CREATE TABLE chats (account TEXT NOT NULL, id TEXT NOT NULL, ts DOUBLE PRECISION NOT NULL, body TEXT NOT NULL,
                           PRIMARY KEY (account, id));
       CREATE TABLE api_keys (key_hash TEXT PRIMARY KEY, account TEXT NOT NULL, name TEXT NOT NULL,
                              created_at BIGINT NOT NULL);
       CREATE INDEX api_keys_account ON api_keys (account);
       CREATE TABLE tasks (account TEXT NOT NULL, id TEXT NOT NULL, seq BIGSERIAL, task TEXT NOT NULL,
                           state TEXT NOT NULL, output TEXT NOT NULL DEFAULT '', sent_at BIGINT NOT NULL,
                           PRIMARY KEY (account, id));
       CREATE INDEX tasks_waiting ON tasks (account, state, sent_at, seq);
       CREATE TABLE links (code TEXT PRIMARY KEY, secret_hash TEXT NOT NULL, public_key TEXT NOT NULL,
                           expires_at BIGINT NOT NULL, account TEXT, email TEXT, sealed TEXT);
       CREATE TABLE sessions (id_hash TEXT PRIMARY KEY, account TEXT NOT NULL, email TEXT NOT NULL,
                              csrf TEXT NOT NULL, sealed_refresh TEXT NOT NULL, expires_at BIGINT NOT NULL);)",
    // 2: pulls read an account's chats newest first straight from an index
    "CREATE INDEX chats_by_ts ON chats (account, ts DESC, id);",
};

// Deleter that hands each libpq result to PQclear, so a PgResult frees its result on every return
// path, including the early error returns.
struct ResultFree {
  void operator()(PGresult* r) const { PQclear(r); }
};
using PgResult = std::unique_ptr<PGresult, ResultFree>;

// libpq messages end with a newline. Trailing newlines and spaces are stripped so the text fits
// inside the one-line "database: ..." errors.
std::string error(PGconn* c) {
  std::string text = PQerrorMessage(c);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

std::string number(double v) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.17g", v);
  return buffer;
}

// The length comes from PQgetlength, not from the first zero byte, so the whole text field is
// copied.
std::string value(const PgResult& r, int row, int column) {
  return std::string(PQgetvalue(r.get(), row, column), static_cast<std::size_t>(PQgetlength(r.get(), row, column)));
}

// PQcmdTuples gives the affected row count as text, and atoi turns it into a number. For an INSERT
// ... ON CONFLICT DO UPDATE ... WHERE, it is 1 when a row was inserted or updated and 0 when the
// WHERE held the old row back.
int changed(const PgResult& r) { return std::atoi(PQcmdTuples(r.get())); }

// Runs one statement with its values sent apart from the SQL text as text parameters, with types
// inferred by the server. A single call can carry only one statement. Any status other than
// command-done or rows-returned becomes an error carrying the connection's message.
Result<PgResult> run(PGconn* c, const char* sql, const std::vector<std::string>& params) {
  std::vector<const char*> values;
  std::vector<int> lengths;
  for (const auto& p : params) {
    values.push_back(p.c_str());
    lengths.push_back(static_cast<int>(p.size()));
  }
  // The result is wrapped at once, so it is cleared even when the status check below fails.
  PgResult r(PQexecParams(c, sql, static_cast<int>(params.size()), nullptr, values.data(), lengths.data(), nullptr, 0));
  auto status = PQresultStatus(r.get());
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) return std::unexpected("database: " + error(c));
  return r;
}

// Without this ROLLBACK, a failed transaction would leave the connection aborted when the Lease
// hands it back, and the next borrower's statements would fail. The result of the ROLLBACK itself
// is discarded. The return type lets callers write `return rollback(...)`.
std::unexpected<std::string> rollback(PGconn* c, const std::string& why) {
  PQclear(PQexec(c, "ROLLBACK"));
  return std::unexpected(why);
}

class PostgresStore final : public Store {
 public:
  ~PostgresStore() override {
    for (auto* c : all_) PQfinish(c);
  }

  // Connections are pushed to all_ before their status is checked, so a failed one is still closed
  // by the destructor. Migration runs on the first connection, before any others are opened.
  Result<void> open(const std::string& conninfo, int connections) {
    for (int i = 0; i < connections; ++i) {
      PGconn* c = PQconnectdb(conninfo.c_str());
      all_.push_back(c);
      if (PQstatus(c) != CONNECTION_OK) return std::unexpected("cannot connect to PostgreSQL: " + error(c));
      free_.push_back(c);
      if (i == 0)
        if (auto ok = migrate(c); !ok) return ok;
    }
    return {};
  }

  Result<std::vector<std::string>> pull_chats(const std::string& account) override {
    Lease c(*this);
    // The order matches the chats_by_ts index. id breaks ties, so chats with equal ts keep a fixed
    // order.
    auto r = run(c, "SELECT body FROM chats WHERE account = $1 ORDER BY ts DESC, id", {account});
    if (!r) return std::unexpected(r.error());
    std::vector<std::string> out;
    const int rows = PQntuples(r->get());
    out.reserve(static_cast<std::size_t>(rows));
    for (int i = 0; i < rows; ++i) out.push_back(value(*r, i, 0));
    return out;
  }

  Result<int> push_chats(const std::string& account, const std::vector<ChatRecord>& chats) override {
    // BEGIN, every upsert and COMMIT must run on one connection, which the Lease holds for the
    // whole call. A failure at any step rolls back every chat in the batch.
    Lease c(*this);
    if (auto ok = run(c, "BEGIN", {}); !ok) return std::unexpected(ok.error());
    int stored = 0;
    for (const auto& chat : chats) {
      auto r = run(c,
                   "INSERT INTO chats (account, id, ts, body) VALUES ($1, $2, $3, $4) "
                   "ON CONFLICT (account, id) DO UPDATE SET ts = excluded.ts, body = excluded.body "
                   "WHERE excluded.ts > chats.ts",
                   {account, chat.id, number(chat.ts), chat.body});
      if (!r) return rollback(c, r.error());
      // A chat that is not newer adds 0, so the total counts only chats actually stored.
      stored += changed(*r);
    }
    if (auto ok = run(c, "COMMIT", {}); !ok) return rollback(c, ok.error());
    return stored;
  }

  Result<int> delete_chats(const std::string& account, const std::vector<std::string>& ids) override {
    Lease c(*this);
    if (auto ok = run(c, "BEGIN", {}); !ok) return std::unexpected(ok.error());
    int removed = 0;
    for (const auto& id : ids) {
      auto r = run(c, "DELETE FROM chats WHERE account = $1 AND id = $2", {account, id});
      if (!r) return rollback(c, r.error());
      removed += changed(*r);
    }
    if (auto ok = run(c, "COMMIT", {}); !ok) return rollback(c, ok.error());
    return removed;
  }

  Result<void> create_key(const std::string& account, const std::string& name, const std::string& key_hash,
                          std::int64_t now) override {
    Lease c(*this);
    auto r = run(c, "INSERT INTO api_keys (key_hash, account, name, created_at) VALUES ($1, $2, $3, $4)",
                 {key_hash, account, name, std::to_string(now)});
    if (!r) return std::unexpected(r.error());
    return {};
  }

  Result<bool> key_known(const std::string& key_hash) override {
    Lease c(*this);
    // key_hash is the table's primary key, so the lookup needs no account.
    auto r = run(c, "SELECT 1 FROM api_keys WHERE key_hash = $1", {key_hash});
    if (!r) return std::unexpected(r.error());
    return PQntuples(r->get()) > 0;
  }

  Result<void> send_task(const std::string& account, const std::string& id, const std::string& task,
                         std::int64_t now) override {
    Lease c(*this);
    // A second task with the same id for the same account breaks the primary key and comes back as
    // an error.
    auto r = run(c, "INSERT INTO tasks (account, id, task, state, sent_at) VALUES ($1, $2, $3, 'waiting', $4)",
                 {account, id, task, std::to_string(now)});
    if (!r) return std::unexpected(r.error());
    return {};
  }

  Result<std::optional<Task>> claim_task(const std::string& account, std::int64_t sent_after) override {
    Lease c(*this);
    // The inner SELECT locks the oldest live waiting task and skips rows other transactions have
    // locked, so concurrent claimers take different tasks. seq breaks ties between tasks sent in
    // the same second, by order of insertion. A task sent exactly at sent_after is not claimed.
    auto r = run(c,
                 "UPDATE tasks SET state = 'running' WHERE (account, id) = (SELECT account, id FROM tasks "
                 "WHERE account = $1 AND state = 'waiting' AND sent_at > $2 ORDER BY sent_at, seq LIMIT 1 "
                 "FOR UPDATE SKIP LOCKED) RETURNING id, task",
                 {account, std::to_string(sent_after)});
    if (!r) return std::unexpected(r.error());
    if (PQntuples(r->get()) == 0) return std::optional<Task>();
    return std::optional<Task>(Task{value(*r, 0, 0), value(*r, 0, 1)});
  }

  Result<bool> update_task(const std::string& account, const std::string& id, const std::string& state,
                           const std::string& output) override {
    Lease c(*this);
    // A task still waiting was never claimed, so it is left alone and the call returns false. A
    // task that is running or already finished can be written again.
    auto r = run(c, "UPDATE tasks SET state = $1, output = $2 WHERE account = $3 AND id = $4 AND state <> 'waiting'",
                 {state, output, account, id});
    if (!r) return std::unexpected(r.error());
    return changed(*r) > 0;
  }

  Result<std::optional<TaskState>> task_state(const std::string& account, const std::string& id) override {
    Lease c(*this);
    auto r = run(c, "SELECT state, output, sent_at FROM tasks WHERE account = $1 AND id = $2", {account, id});
    if (!r) return std::unexpected(r.error());
    if (PQntuples(r->get()) == 0) return std::optional<TaskState>();
    // sent_at comes back as decimal text and is parsed with stoll.
    return std::optional<TaskState>(TaskState{value(*r, 0, 0), value(*r, 0, 1), std::stoll(value(*r, 0, 2))});
  }

  Result<bool> create_link(const std::string& code, const Link& link) override {
    Lease c(*this);
    // account, email and sealed stay NULL until approval. A taken code inserts nothing, so changed
    // gives 0 and the call returns false.
    auto r = run(c,
                 "INSERT INTO links (code, secret_hash, public_key, expires_at) VALUES ($1, $2, $3, $4) "
                 "ON CONFLICT (code) DO NOTHING",
                 {code, link.secret_hash, link.public_key, std::to_string(link.expires_at)});
    if (!r) return std::unexpected(r.error());
    return changed(*r) > 0;
  }

  Result<std::optional<Link>> find_link(const std::string& code, std::int64_t now) override {
    Lease c(*this);
    // In text results a boolean reads as "t" or "f", which is why the fourth column is compared
    // with "t". Expired links are hidden here even before purge removes them.
    auto r = run(c,
                 "SELECT secret_hash, public_key, expires_at, account IS NOT NULL FROM links "
                 "WHERE code = $1 AND expires_at > $2",
                 {code, std::to_string(now)});
    if (!r) return std::unexpected(r.error());
    if (PQntuples(r->get()) == 0) return std::optional<Link>();
    return std::optional<Link>(
        Link{value(*r, 0, 0), value(*r, 0, 1), std::stoll(value(*r, 0, 2)), value(*r, 0, 3) == "t"});
  }

  Result<bool> approve_link(const std::string& code, const std::string& account, const std::string& email,
                            const std::string& sealed, std::int64_t now) override {
    Lease c(*this);
    // The condition "account IS NULL" lets only the first approval through. A second UPDATE racing
    // it finds account already set and changes no rows.
    auto r = run(c,
                 "UPDATE links SET account = $1, email = $2, sealed = $3 WHERE code = $4 AND account IS NULL "
                 "AND expires_at > $5",
                 {account, email, sealed, code, std::to_string(now)});
    if (!r) return std::unexpected(r.error());
    return changed(*r) > 0;
  }

  Result<std::optional<ApprovedLink>> consume_link(const std::string& code, std::int64_t now) override {
    Lease c(*this);
    // Delete and read happen in one statement, so of two callers with the same code only one gets
    // the row back. The other gets nothing.
    auto r = run(c,
                 "DELETE FROM links WHERE code = $1 AND account IS NOT NULL AND expires_at > $2 "
                 "RETURNING email, sealed",
                 {code, std::to_string(now)});
    if (!r) return std::unexpected(r.error());
    if (PQntuples(r->get()) == 0) return std::optional<ApprovedLink>();
    return std::optional<ApprovedLink>(ApprovedLink{value(*r, 0, 0), value(*r, 0, 1)});
  }

  Result<void> create_session(const std::string& id_hash, const Session& s) override {
    Lease c(*this);
    auto r = run(c,
                 "INSERT INTO sessions (id_hash, account, email, csrf, sealed_refresh, expires_at) "
                 "VALUES ($1, $2, $3, $4, $5, $6)",
                 {id_hash, s.account, s.email, s.csrf, s.sealed_refresh, std::to_string(s.expires_at)});
    if (!r) return std::unexpected(r.error());
    return {};
  }

  Result<std::optional<Session>> find_session(const std::string& id_hash, std::int64_t now) override {
    Lease c(*this);
    // Sessions past expires_at are treated as absent here, even before purge deletes them.
    auto r = run(c,
                 "SELECT account, email, csrf, sealed_refresh, expires_at FROM sessions "
                 "WHERE id_hash = $1 AND expires_at > $2",
                 {id_hash, std::to_string(now)});
    if (!r) return std::unexpected(r.error());
    if (PQntuples(r->get()) == 0) return std::optional<Session>();
    return std::optional<Session>(
        Session{value(*r, 0, 0), value(*r, 0, 1), value(*r, 0, 2), value(*r, 0, 3), std::stoll(value(*r, 0, 4))});
  }

  Result<void> delete_session(const std::string& id_hash) override {
    Lease c(*this);
    auto r = run(c, "DELETE FROM sessions WHERE id_hash = $1", {id_hash});
    if (!r) return std::unexpected(r.error());
    return {};
  }

  Result<void> purge(std::int64_t now) override {
    Lease c(*this);
    const std::string t = std::to_string(now);
    // Each DELETE commits on its own. A failure stops the rest but keeps what earlier ones
    // removed. The ::bigint cast fixes the parameter's type so the subtraction is done on
    // integers. For example, with now = 1000000, tasks sent at or before 395200 go.
    for (auto* sql : {"DELETE FROM links WHERE expires_at <= $1", "DELETE FROM sessions WHERE expires_at <= $1",
                      "DELETE FROM tasks WHERE sent_at <= $1::bigint - 604800"})
      if (auto r = run(c, sql, {t}); !r) return std::unexpected(r.error());
    return {};
  }

 private:
  // Borrows one pooled connection for the lifetime of the object and returns it on destruction.
  // Every store call holds exactly one Lease.
  class Lease {
   public:
    explicit Lease(PostgresStore& store) : store_(store) {
      std::unique_lock lock(store_.mutex_);
      // The wait has no timeout. A caller blocks until another Lease gives a connection back.
      store_.available_.wait(lock, [&] { return !store_.free_.empty(); });
      c_ = store_.free_.back();
      store_.free_.pop_back();
    }
    ~Lease() {
      // A connection lost on the way is opened again for the next caller.
      if (PQstatus(c_) != CONNECTION_OK) PQreset(c_);
      {
        std::lock_guard lock(store_.mutex_);
        store_.free_.push_back(c_);
      }
      // Notifying after the lock is released lets the woken waiter take the mutex at once.
      store_.available_.notify_one();
    }
    // The implicit conversion lets a Lease be passed straight to run and the other helpers that
    // take a PGconn*.
    operator PGconn*() const { return c_; }

   private:
    PostgresStore& store_;
    PGconn* c_;
  };

  // Every step runs in one transaction, and PostgreSQL DDL is transactional, so a failed step
  // leaves the schema at its previous version. For example, at version 1 with two entries, only
  // migrations[1] runs, and then 2 is recorded.
  static Result<void> migrate(PGconn* c) {
    // One instance at a time brings the schema up to date.
    if (auto r = run(c, "BEGIN", {}); !r) return std::unexpected(r.error());
    // The transaction-scoped advisory lock makes other instances wait here until COMMIT or
    // ROLLBACK releases it. The key is fixed so every instance uses the same one.
    if (auto r = run(c, "SELECT pg_advisory_xact_lock(7361626)", {}); !r) return rollback(c, r.error());
    if (auto r = run(c, "CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)", {}); !r)
      return rollback(c, r.error());
    auto current = run(c, "SELECT COALESCE(MAX(version), 0) FROM schema_version", {});
    if (!current) return rollback(c, current.error());
    // With an empty schema_version, COALESCE yields 0, so a fresh database runs every entry.
    const long long version = std::stoll(value(*current, 0, 0));
    const long long latest = static_cast<long long>(std::size(migrations));
    // A database already migrated past this program's entries is refused rather than used.
    if (version > latest)
      return rollback(c, "the database has schema version " + std::to_string(version) +
                             ", newer than this program knows (" + std::to_string(latest) + ")");
    for (auto v = version; v < latest; ++v) {
      // PQexec is used here because an entry may hold several statements, which PQexecParams does
      // not accept.
      PgResult r(PQexec(c, migrations[v]));
      if (PQresultStatus(r.get()) != PGRES_COMMAND_OK) return rollback(c, "database: " + error(c));
      if (auto ok = run(c, "INSERT INTO schema_version (version) VALUES ($1)", {std::to_string(v + 1)}); !ok)
        return rollback(c, ok.error());
    }
    if (auto r = run(c, "COMMIT", {}); !r) return std::unexpected(r.error());
    return {};
  }

  // Guards free_. all_ is touched only while opening and on destruction.
  std::mutex mutex_;
  std::condition_variable available_;
  std::vector<PGconn*> all_;
  std::vector<PGconn*> free_;
};

}  // namespace

// On failure the new store is destroyed, which closes every connection opened so far.
Result<std::unique_ptr<Store>> open_postgres_store(const std::string& conninfo, int connections) {
  auto store = std::make_unique<PostgresStore>();
  if (auto ok = store->open(conninfo, connections); !ok) return std::unexpected(ok.error());
  return std::unique_ptr<Store>(std::move(store));
}

}  // namespace tessary::cloud_service
