#pragma once
// Counts failed sign-ins per account (e-mail) and per client address over a
// sliding window. Once either count reaches its limit, sign-ins for that account
// or from that address are refused until enough failures age out of the window;
// a correct password is refused too, so guessing cannot go on. Kept in memory:
// the service runs as one instance, and a restart forgetting the counts is fine.

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>

namespace tessary::identity_service {

struct Limits {
  int per_account;
  int per_address;
  std::int64_t window;  // seconds
};

class Limiter {
 public:
  explicit Limiter(Limits limits) : limits_(limits) {}

  // True when a sign-in for account from address may be tried at now; the try
  // then counts as a failure until succeeded() takes it back, so a burst of
  // parallel guesses cannot all pass before the first one is judged.
  bool begin_attempt(const std::string& account, const std::string& address, std::int64_t now);
  // REQUIRES: the same arguments as the begin_attempt() that returned true.
  void succeeded(const std::string& account, const std::string& address, std::int64_t now);
  // A password reset lifts the account's lock (the address keeps its count).
  void clear_account(const std::string& account);

 private:
  using Log = std::unordered_map<std::string, std::deque<std::int64_t>>;
  static std::size_t recent(Log& log, const std::string& key, std::int64_t since);
  void prune(std::int64_t now);

  Limits limits_;
  std::mutex mutex_;
  Log accounts_;
  Log addresses_;
  std::int64_t last_prune_ = 0;
};

}  // namespace tessary::identity_service
