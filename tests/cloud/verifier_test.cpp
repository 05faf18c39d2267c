// The cloud's credential check against a JWKS served on loopback: a remembered
// token never outlives its expiry, a rotated key is fetched when a token names it,
// and unknown kids do not make the cloud fetch the key set on every call.

#include "support.hpp"

#include "cloud-service/verifier.hpp"

#include <mutex>

namespace {

using namespace tessary::cloud_test;

class RotatingJwks {
 public:
  RotatingJwks() {
    auto bound = sc::bind_server({});
    bound->server->Get("/jwks.json", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      ++fetches_;
      sc::json_reply(res, sc::jwks_of(keys_));
    });
    serving_ = std::make_unique<Serving>(std::move(*bound));
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(serving_->port()) + "/jwks.json"; }
  void publish(std::vector<sc::RsaKey> keys) {
    std::lock_guard lock(mutex_);
    keys_ = std::move(keys);
  }
  int fetches() {
    std::lock_guard lock(mutex_);
    return fetches_;
  }

 private:
  std::mutex mutex_;
  std::vector<sc::RsaKey> keys_{test_keys().key};
  int fetches_ = 0;
  std::unique_ptr<Serving> serving_;
};

std::string signed_by(const sc::RsaKey& key, const std::string& sub, std::int64_t now) {
  return *sc::sign_rs256(key, key.thumbprint(),
                         {{"iss", issuer}, {"aud", audience}, {"sub", sub}, {"iat", now}, {"exp", now + 3600}});
}

TEST(Verifier, RememberedTokensStillExpire) {
  RotatingJwks jwks;
  cs::JwksVerifier verifier({jwks.url(), issuer, audience, std::nullopt});
  const std::int64_t now = 1'800'000'000;
  const std::string t = signed_by(test_keys().key, "alice", now);
  ASSERT_TRUE(verifier.verify(t, now));
  ASSERT_TRUE(verifier.verify(t, now + 3600 + 59));
  EXPECT_FALSE(verifier.verify(t, now + 3600 + 60)) << "a remembered token outlived its expiry";
  EXPECT_FALSE(verifier.verify(t + "x", now)) << "a changed signature passed";
  EXPECT_EQ(verifier.verify(t, now)->subject, "alice");
}

TEST(Verifier, FetchesRotatedKeysButNotOnEveryUnknownKid) {
  RotatingJwks jwks;
  cs::JwksVerifier verifier({jwks.url(), issuer, audience, std::nullopt});
  std::int64_t now = 1'800'000'000;
  ASSERT_TRUE(verifier.verify(signed_by(test_keys().key, "alice", now), now));
  EXPECT_EQ(jwks.fetches(), 1);

  // Forged kids: at most one fetch every 30 s.
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(verifier.verify(signed_by(test_keys().other, "mallory", now), now));
  EXPECT_LE(jwks.fetches(), 2);

  // The identity service rotates to a new key; a token naming it is accepted once fetched.
  jwks.publish({test_keys().other});
  now += 31;
  auto rotated = verifier.verify(signed_by(test_keys().other, "bob", now), now);
  ASSERT_TRUE(rotated) << rotated.error();
  EXPECT_EQ(rotated->subject, "bob");
}

}  // namespace
