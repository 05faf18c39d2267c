/*
 * Checks a backend key against the cloud's SQLite file. The key is hashed before the lock is
 * taken, the file is opened read-only on the first call under the mutex, and a one-row lookup by
 * that hash decides the answer.
 */
#include "cloud_keys.hpp"

#include "common/secrets.hpp"

#include <sqlite3.h>

#include <cstdio>

namespace tessary::chat_service {

CloudKeys::~CloudKeys() { sqlite3_close_v2(db_); }

bool CloudKeys::knows(const std::string& key) {
  const std::string hash = server_common::sha256_hex(key);
  std::lock_guard lock(mutex_);
  if (!db_) {
    if (sqlite3_open_v2(path_.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
      std::fprintf(stderr, "cannot open the cloud's keys in %s\n", path_.c_str());
      // SQLite may hand back a handle even when the open fails, so it is closed and reset; the
      // next call then tries the open again.
      sqlite3_close_v2(db_);
      db_ = nullptr;
      return false;
    }
    sqlite3_busy_timeout(db_, 5000);
  }
  sqlite3_stmt* stmt = nullptr;
  bool found = false;
  if (sqlite3_prepare_v2(db_, "SELECT 1 FROM api_keys WHERE key_hash = ?", -1, &stmt, nullptr) == SQLITE_OK) {
    sqlite3_bind_text(stmt, 1, hash.c_str(), static_cast<int>(hash.size()), SQLITE_TRANSIENT);
    found = sqlite3_step(stmt) == SQLITE_ROW;
  } else {
    std::fprintf(stderr, "cannot read the cloud's keys: %s\n", sqlite3_errmsg(db_));
  }
  sqlite3_finalize(stmt);
  return found;
}

}  // namespace tessary::chat_service
