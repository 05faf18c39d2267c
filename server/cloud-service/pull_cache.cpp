/*
 * Versions each account's cached pull reply. get() hands back the cached text, or the version that
 * is current at read time. put() stores a reply only if that version is still current. changed()
 * drops the reply and assigns a new version from one shared counter. Accounts without an entry
 * share floor_, which a full cache raises to make every outstanding version stale.
 */
#include "pull_cache.hpp"

namespace tessary::cloud_service {

// Called only with mutex_ already held by the public methods.
std::uint64_t PullCache::current(const std::string& account) const {
  auto it = entries_.find(account);
  return it == entries_.end() ? floor_ : it->second.version;
}

std::shared_ptr<const std::string> PullCache::get(const std::string& account, std::uint64_t& version) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(account);
  if (it != entries_.end() && it->second.reply) return it->second.reply;
  version = current(account);
  return nullptr;
}

void PullCache::put(const std::string& account, std::uint64_t version, const std::string& reply) {
  std::lock_guard lock(mutex_);
  if (current(account) != version) return;  // the chats changed while we read them
  // The whole cache is cleared instead of evicting one entry. Example: with a 64 MiB limit, 60 MiB
  // held and a 5 MiB reply, everything is dropped and this reply is not kept.
  if (bytes_ + reply.size() > max_bytes_) {
    // Full: start again. Every in-flight read now finds its version stale.
    entries_.clear();
    bytes_ = 0;
    // floor_ ends up above every version handed out so far, so any put() still in flight finds
    // current() different and is ignored.
    floor_ = ++counter_;
    return;
  }
  Entry& entry = entries_[account];
  entry.version = version;
  if (entry.reply) bytes_ -= entry.reply->size();
  entry.reply = std::make_shared<const std::string>(reply);
  bytes_ += reply.size();
}

void PullCache::changed(const std::string& account) {
  std::lock_guard lock(mutex_);
  // The entry is created even when no reply was kept, so the new version still defeats a pull
  // already in flight for this account.
  Entry& entry = entries_[account];
  if (entry.reply) bytes_ -= entry.reply->size();
  entry.reply.reset();
  entry.version = ++counter_;
}

}  // namespace tessary::cloud_service
