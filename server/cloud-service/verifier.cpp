/*
 * Verifies identity tokens against a key set fetched over HTTP, with two caches in front: tokens
 * already verified, keyed by their full text, and the key set itself. verify first tries the token
 * cache under a shared lock. Only on a miss does it take mutex_, refresh the keys when the token's
 * kid is unknown and copy them out. It then checks the signature outside that lock and remembers
 * the result.
 */
#include "verifier.hpp"

#include <httplib.h>

namespace tessary::cloud_service {

using nlohmann::json;

std::pair<std::string, std::string> split_url(const std::string& url) {
  auto scheme = url.find("://");
  auto slash = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  if (slash == std::string::npos) return {url, "/"};
  return {url.substr(0, slash), url.substr(slash)};
}

Result<server_common::Jwks> JwksVerifier::fetch() {
  auto [base, path] = split_url(config_.jwks_url);
  httplib::Client client(base);
  if (config_.ca_file) client.set_ca_cert_path(config_.ca_file->c_str());
  client.set_connection_timeout(5);
  client.set_read_timeout(10);
  auto res = client.Get(path);
  if (!res) return std::unexpected("cannot fetch the identity keys: " + httplib::to_string(res.error()));
  if (res->status != 200) return std::unexpected("identity keys answered " + std::to_string(res->status));
  // Parsing does not throw here, so a malformed body reaches Jwks::parse as a discarded value.
  json document = json::parse(res->body, nullptr, false);
  return server_common::Jwks::parse(document);
}

std::optional<Identity> JwksVerifier::cached(const std::string& token, std::int64_t now) {
  std::shared_lock lock(cache_mutex_);
  auto it = cache_.find(token);
  // An expired entry stays until the cache is cleared; it is never handed out.
  if (it == cache_.end() || now >= it->second.expires + 60) return std::nullopt;
  return it->second.who;
}

void JwksVerifier::remember(const std::string& token, const Identity& who, std::int64_t expires) {
  std::unique_lock lock(cache_mutex_);
  if (cache_.size() >= 20000) cache_.clear();  // bounded; cleared wholesale, refilled on demand
  cache_.insert_or_assign(token, Verified{who, expires});
}

Result<Identity> JwksVerifier::verify(const std::string& token, std::int64_t now) {
  if (token.empty()) return std::unexpected(std::string("no credential"));
  if (auto who = cached(token, now)) return *who;
  const std::string kid = server_common::token_kid(token);
  server_common::Jwks keys;
  {
    std::lock_guard lock(mutex_);
    const bool known = jwks_ && !kid.empty() && jwks_->find(kid);
    // fetched_at_ is set before fetching, so a failed fetch is also not retried for 30 s, and a
    // failed refresh keeps the keys already held.
    if (!known && (!jwks_ || now - fetched_at_ >= 30)) {
      fetched_at_ = now;
      auto fetched = fetch();
      if (fetched) {
        jwks_ = std::move(*fetched);
      } else if (!jwks_) {
        return std::unexpected(fetched.error());
      }
    }
    if (!jwks_) return std::unexpected(std::string("identity keys unavailable"));
    // The key set is copied so the signature check below runs without holding mutex_.
    keys = *jwks_;
  }
  auto claims = server_common::verify_rs256(token, keys, {config_.issuer, config_.audience, now, 60});
  if (!claims) return std::unexpected(claims.error());
  Identity who{claims->subject, claims->email};
  remember(token, who, claims->expires);
  return who;
}

}  // namespace tessary::cloud_service
