/*
 * Keeps a queue of ascending attempt times per account and per address under one mutex;
 * begin_attempt records each try in both logs, and succeeded removes it, so only failures stay
 * counted.
 */
#include "limiter.hpp"

#include <utility>

namespace tessary::identity_service {

// Times at or before since age out: with window 300 and now 1000, a try at 700 no longer counts,
// one at 701 does. Empty keys are erased.
std::size_t Limiter::recent(Log& log, const std::string& key, std::int64_t since) {
  auto it = log.find(key);
  if (it == log.end()) return 0;
  auto& times = it->second;
  while (!times.empty() && times.front() <= since) times.pop_front();
  if (times.empty()) {
    log.erase(it);
    return 0;
  }
  return times.size();
}

bool Limiter::begin_attempt(const std::string& account, const std::string& address, std::int64_t now) {
  std::lock_guard lock(mutex_);
  prune(now);
  const std::int64_t since = now - limits_.window;
  if (recent(accounts_, account, since) >= static_cast<std::size_t>(limits_.per_account) ||
      recent(addresses_, address, since) >= static_cast<std::size_t>(limits_.per_address))
    return false;
  // Both limits are checked before either log changes, so a refused try counts nowhere.
  accounts_[account].push_back(now);
  addresses_[address].push_back(now);
  return true;
}

void Limiter::succeeded(const std::string& account, const std::string& address, std::int64_t now) {
  std::lock_guard lock(mutex_);
  for (auto [log, key] : {std::pair{&accounts_, &account}, std::pair{&addresses_, &address}}) {
    auto it = log->find(*key);
    if (it == log->end()) continue;
    auto& times = it->second;
    for (auto t = times.rbegin(); t != times.rend(); ++t) {
      if (*t == now) {
        // std::next(t).base() is the forward iterator to t's element; only the newest entry at
        // this time goes.
        times.erase(std::next(t).base());
        break;
      }
    }
    if (times.empty()) log->erase(it);
  }
}

void Limiter::clear_account(const std::string& account) {
  std::lock_guard lock(mutex_);
  accounts_.erase(account);
}

// Drops aged-out entries of every key now and then, so e-mails tried once do not
// pile up in memory.
void Limiter::prune(std::int64_t now) {
  // Runs at most once per window length.
  if (now - last_prune_ < limits_.window) return;
  last_prune_ = now;
  const std::int64_t since = now - limits_.window;
  for (Log* log : {&accounts_, &addresses_}) {
    for (auto it = log->begin(); it != log->end();) {
      auto& times = it->second;
      while (!times.empty() && times.front() <= since) times.pop_front();
      it = times.empty() ? log->erase(it) : std::next(it);
    }
  }
}

}  // namespace tessary::identity_service
