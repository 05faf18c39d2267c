#pragma once
// The cloud service's storage, behind one interface with two bodies: SQLite (one
// file in the service's data folder, for a single instance) and PostgreSQL (for
// several instances behind a load balancer). Every row that belongs to an account is
// keyed by the account's verified subject, and every call that reads or changes
// such rows takes that subject, so no call can reach another account's rows.
// Secrets are handed in already hashed or sealed; the store never sees one in clear.
// All calls are safe from many threads at once.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tessary::cloud_service {

template <typename T>
using Result = std::expected<T, std::string>;

struct ChatRecord {
  std::string id;
  double ts = 0;     // the chat's own ts; a push replaces a chat only with a greater one
  std::string body;  // the whole chat as JSON text, stored as given
};

struct Task {
  std::string id;
  std::string task;
};

struct TaskState {
  std::string state;  // "waiting", "running", "done" or "error"
  std::string output;
  std::int64_t sent_at = 0;
};

struct Link {
  std::string secret_hash;  // SHA-256 hex of the secret
  std::string public_key;   // the sealing key derived from the secret (its private half is never stored)
  std::int64_t expires_at = 0;
  bool approved = false;
};

struct ApprovedLink {
  std::string email;
  std::string sealed;  // the refresh token sealed to the link's public key
};

struct Session {
  std::string account;
  std::string email;
  std::string csrf;
  std::string sealed_refresh;  // sealed with a key derived from the cookie, which the store never sees
  std::int64_t expires_at = 0;
};

class Store {
 public:
  virtual ~Store() = default;

  // True when only this process writes the data (SQLite), so it may keep copies.
  virtual bool single_writer() const { return false; }

  // Chats, newest ts first, as their stored JSON texts.
  virtual Result<std::vector<std::string>> pull_chats(const std::string& account) = 0;
  // Stores each chat that is new or whose ts is greater than the stored one, in one
  // transaction; never removes a chat. Returns how many were stored.
  virtual Result<int> push_chats(const std::string& account, const std::vector<ChatRecord>& chats) = 0;
  virtual Result<int> delete_chats(const std::string& account, const std::vector<std::string>& ids) = 0;

  virtual Result<void> create_key(const std::string& account, const std::string& name, const std::string& key_hash,
                                  std::int64_t now) = 0;
  virtual Result<bool> key_known(const std::string& key_hash) = 0;

  virtual Result<void> send_task(const std::string& account, const std::string& id, const std::string& task,
                                 std::int64_t now) = 0;
  // Atomically claims the account's oldest waiting task sent after `sent_after`
  // (older ones have expired): no two callers, in this process or another, get
  // the same task.
  virtual Result<std::optional<Task>> claim_task(const std::string& account, std::int64_t sent_after) = 0;
  // Records the outcome of a task handed out before; false when the account has
  // no such task or it was never handed out.
  virtual Result<bool> update_task(const std::string& account, const std::string& id, const std::string& state,
                                   const std::string& output) = 0;
  virtual Result<std::optional<TaskState>> task_state(const std::string& account, const std::string& id) = 0;

  // False when the code is taken.
  virtual Result<bool> create_link(const std::string& code, const Link& link) = 0;
  virtual Result<std::optional<Link>> find_link(const std::string& code, std::int64_t now) = 0;
  // Approves a live, unapproved link; false otherwise.
  virtual Result<bool> approve_link(const std::string& code, const std::string& account, const std::string& email,
                                    const std::string& sealed, std::int64_t now) = 0;
  // Removes an approved link and hands out what it holds, to one caller only.
  virtual Result<std::optional<ApprovedLink>> consume_link(const std::string& code, std::int64_t now) = 0;

  virtual Result<void> create_session(const std::string& id_hash, const Session& session) = 0;
  virtual Result<std::optional<Session>> find_session(const std::string& id_hash, std::int64_t now) = 0;
  virtual Result<void> delete_session(const std::string& id_hash) = 0;

  // Drops expired links and sessions, and tasks sent more than a week ago.
  virtual Result<void> purge(std::int64_t now) = 0;
};

// "postgresql://..." or "postgres://..." (or a libpq "host=... dbname=..." text
// given as "pg:TEXT") opens PostgreSQL; anything else is a SQLite file path. The
// schema is made or brought up to date on open.
Result<std::unique_ptr<Store>> open_store(const std::string& where);

Result<std::unique_ptr<Store>> open_sqlite_store(const std::string& path);
Result<std::unique_ptr<Store>> open_postgres_store(const std::string& conninfo, int connections = 16);

}  // namespace tessary::cloud_service
