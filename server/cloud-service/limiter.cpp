#include "limiter.hpp"

namespace tessary::cloud_service {

bool Limiter::allow(const std::string& key, std::int64_t now) {
  std::lock_guard lock(mutex_);
  if (now - last_sweep_ >= window_) {
    // Forget keys that have been quiet for a whole window, so the map stays small.
    for (auto it = events_.begin(); it != events_.end();)
      it = (it->second.empty() || it->second.back() <= now - window_) ? events_.erase(it) : std::next(it);
    last_sweep_ = now;
  }
  auto& times = events_[key];
  while (!times.empty() && times.front() <= now - window_) times.pop_front();
  if (static_cast<int>(times.size()) >= limit_) return false;
  times.push_back(now);
  return true;
}

}  // namespace tessary::cloud_service
