#pragma once
// Counts events per key (a client address, an e-mail) in a sliding window and says
// when a key has had too many. Kept in memory, per instance: with several instances
// each one limits on its own, which bounds the total by instances x limit.

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>

namespace tessary::cloud_service {

class Limiter {
 public:
  Limiter(int limit, std::int64_t window_seconds) : limit_(limit), window_(window_seconds) {}

  // Records one event for `key` at `now` and says whether it stays within the limit.
  bool allow(const std::string& key, std::int64_t now);

 private:
  int limit_;
  std::int64_t window_;
  std::mutex mutex_;
  std::unordered_map<std::string, std::deque<std::int64_t>> events_;
  std::int64_t last_sweep_ = 0;
};

}  // namespace tessary::cloud_service
