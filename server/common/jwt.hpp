#pragma once
// RS256 JSON Web Tokens with OpenSSL's EVP interface: base64url, RSA keys (made,
// read and written as PEM, published as a JWKS), signing, and verification against
// a JWKS. Verification pins the algorithm to RS256 (so "none" and HS256 are refused
// whatever the token says), looks the key up by the header's kid, and checks issuer,
// audience, expiry and issue time with a bounded clock skew.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

typedef struct evp_pkey_st EVP_PKEY;

namespace tessary::server_common {

std::string base64url_encode(std::string_view bytes);
// Accepts the unpadded alphabet only (what JWTs use).
std::expected<std::string, std::string> base64url_decode(std::string_view text);

// An RSA key, private or public only. Cheap to copy (shared, immutable).
class RsaKey {
 public:
  static std::expected<RsaKey, std::string> generate(int bits = 2048);
  static std::expected<RsaKey, std::string> from_private_pem(std::string_view pem);
  // From a JWK {"kty": "RSA", "n": ..., "e": ...}.
  static std::expected<RsaKey, std::string> from_jwk(const nlohmann::json& jwk);

  std::expected<std::string, std::string> private_pem() const;
  // The public half as a JWK with "kid", "alg": "RS256" and "use": "sig".
  nlohmann::json public_jwk(const std::string& kid) const;
  // RFC 7638 thumbprint: a stable key id derived from the public key.
  std::string thumbprint() const;
  int bits() const;
  EVP_PKEY* get() const { return key_.get(); }

 private:
  explicit RsaKey(std::shared_ptr<EVP_PKEY> key) : key_(std::move(key)) {}
  std::shared_ptr<EVP_PKEY> key_;
};

// {"keys": [...]} of the given keys, public halves only, kid = thumbprint.
nlohmann::json jwks_of(const std::vector<RsaKey>& keys);

// A signed token with header {"alg": "RS256", "typ": "JWT", "kid": kid}.
std::expected<std::string, std::string> sign_rs256(const RsaKey& key, const std::string& kid,
                                                   const nlohmann::json& claims);

// The RSA keys of a published JWKS, by kid. Entries that are not RSA signing keys
// (or that name another algorithm) are left out.
class Jwks {
 public:
  static std::expected<Jwks, std::string> parse(const nlohmann::json& document);
  const RsaKey* find(std::string_view kid) const;
  bool empty() const { return keys_.empty(); }

 private:
  std::vector<std::pair<std::string, RsaKey>> keys_;
};

struct VerifyOptions {
  std::string issuer;
  std::string audience;
  std::int64_t now = 0;  // seconds since the epoch
  std::int64_t skew = 60;
};

struct Claims {
  std::string subject;
  std::string email;
  std::int64_t issued_at = 0;
  std::int64_t expires = 0;
  nlohmann::json all;
};

// The token's claims when it is a well-formed RS256 token signed by a key of `jwks`
// and its iss, aud, exp, iat (and nbf when present) hold at options.now; else why not.
std::expected<Claims, std::string> verify_rs256(std::string_view token, const Jwks& jwks, const VerifyOptions& options);

// The kid of a token's header without verifying anything (to decide whether a key set
// must be fetched again); empty when there is none.
std::string token_kid(std::string_view token);

}  // namespace tessary::server_common
