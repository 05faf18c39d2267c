#pragma once
// The reply text of each account's last pull, kept until the account's chats change.
// Only for a store that this process alone writes (SQLite): with several instances
// another one could change the chats behind our back. A pull that raced with a push
// or delete is never kept: each change gives the account a new version, and a
// reply is kept only when the version it was read under is still current.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace tessary::cloud_service {

class PullCache {
 public:
  explicit PullCache(std::size_t max_bytes = 64u << 20) : max_bytes_(max_bytes) {}

  // The kept reply, or the version to hand back to put() after reading the store.
  std::shared_ptr<const std::string> get(const std::string& account, std::uint64_t& version);
  void put(const std::string& account, std::uint64_t version, const std::string& reply);
  // Call after the account's chats changed (after the commit).
  void changed(const std::string& account);

 private:
  struct Entry {
    std::uint64_t version = 0;
    std::shared_ptr<const std::string> reply;
  };
  std::uint64_t current(const std::string& account) const;

  std::size_t max_bytes_;
  std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
  std::size_t bytes_ = 0;
  std::uint64_t counter_ = 0;
  std::uint64_t floor_ = 0;  // the version of every account without an entry
};

}  // namespace tessary::cloud_service
