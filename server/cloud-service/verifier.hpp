#pragma once
// Checks the identity token a cloud call carries as `credential`: an RS256 token
// signed by a key the identity service publishes at its JWKS address, for the
// configured issuer and audience, inside its lifetime (60 s skew). The key set is
// fetched on first use and again when a token names a kid it does not hold (at most
// once every 30 s, so forged kids cannot make us hammer the identity service).
// A token that passed is remembered until its expiry (plus the skew), so repeated
// calls with it skip the signature check but never outlive the token.

#include "common/jwt.hpp"
#include "store.hpp"

#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>

namespace tessary::cloud_service {

// What a verified credential tells: whose rows a call may touch.
struct Identity {
  std::string subject;
  std::string email;
};

using Verify = std::function<Result<Identity>(const std::string& token, std::int64_t now)>;

class JwksVerifier {
 public:
  struct Config {
    std::string jwks_url;  // e.g. https://127.0.0.1:8792/jwks.json
    std::string issuer;
    std::string audience;
    std::optional<std::string> ca_file;  // trust for an https JWKS address besides the system's
  };
  explicit JwksVerifier(Config config) : config_(std::move(config)) {}

  Result<Identity> verify(const std::string& token, std::int64_t now);

 private:
  Result<server_common::Jwks> fetch();
  std::optional<Identity> cached(const std::string& token, std::int64_t now);
  void remember(const std::string& token, const Identity& who, std::int64_t expires);

  Config config_;
  std::mutex mutex_;
  std::optional<server_common::Jwks> jwks_;
  std::int64_t fetched_at_ = 0;
  // Tokens already verified, until their expiry: the page sends the same token
  // with every call for an hour, and its signature need not be checked each time.
  struct Verified {
    Identity who;
    std::int64_t expires;
  };
  std::shared_mutex cache_mutex_;
  std::unordered_map<std::string, Verified> cache_;
};

// Splits "https://host:port/path" into the base and the path ("/" when none).
std::pair<std::string, std::string> split_url(const std::string& url);

}  // namespace tessary::cloud_service
