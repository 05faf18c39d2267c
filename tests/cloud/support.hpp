#pragma once
// What the cloud tests share: a signing key standing in for the identity service's,
// tokens made with it, a test clock, and the cloud's API served in-process on a
// free loopback port over a fresh SQLite store.

#include "../support/serving.hpp"
#include "cloud-service/api.hpp"
#include "common/http.hpp"
#include "common/jwt.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

namespace tessary::cloud_test {

using nlohmann::json;
namespace sc = tessary::server_common;
namespace cs = tessary::cloud_service;

inline const std::string issuer = "https://identity.test/tessary";
inline const std::string audience = "tessary-test";

struct TestKeys {
  sc::RsaKey key = *sc::RsaKey::generate();
  sc::RsaKey other = *sc::RsaKey::generate();
  std::string kid = key.thumbprint();
  sc::Jwks jwks = *sc::Jwks::parse(sc::jwks_of({key}));
};

inline const TestKeys& test_keys() {
  static TestKeys keys;
  return keys;
}

// An identity token as the identity service makes it, with changes for refusals.
inline std::string token(const std::string& sub, std::int64_t now, const json& changes = json::object(),
                         const sc::RsaKey* signer = nullptr) {
  json claims = {{"iss", issuer}, {"aud", audience},  {"sub", sub}, {"email", sub + "@example.test"},
                 {"iat", now},    {"exp", now + 3600}};
  for (auto& [k, v] : changes.items()) claims[k] = v;
  return *sc::sign_rs256(signer ? *signer : test_keys().key, test_keys().kid, claims);
}

inline cs::Verify test_verify() {
  return [](const std::string& credential, std::int64_t now) -> cs::Result<cs::Identity> {
    auto claims = sc::verify_rs256(credential, test_keys().jwks, {issuer, audience, now, 60});
    if (!claims) return std::unexpected(claims.error());
    return cs::Identity{claims->subject, claims->email};
  };
}

inline std::string temp_dir(const char* name) {
  std::string pattern = std::string("/tmp/tessary-") + name + "-XXXXXX";
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
  return pattern;
}

using test_support::Serving;

// The API over SQLite, with a clock the test moves.
class ApiFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    test_keys();  // made now, not inside the first request's handler (RSA key generation takes a while)
    dir_ = temp_dir("cloud-api");
    auto store = cs::open_sqlite_store(dir_ + "/cloud.sqlite");
    ASSERT_TRUE(store) << store.error();
    store_ = std::move(*store);
    cs::ApiConfig config;
    config.store = store_.get();
    config.verify = test_verify();
    config.now = [this] { return now.load(); };
    config.link_inits_per_minute = 5;
    api_ = std::make_unique<cs::Api>(config);
    auto bound = sc::bind_server({.max_body = 64 * 1024, .threads = 32});
    ASSERT_TRUE(bound) << bound.error();
    api_->install(*bound->server);
    install_more(*bound->server);
    serving_ = std::make_unique<Serving>(std::move(*bound));
  }
  void TearDown() override {
    serving_.reset();
    api_.reset();
    store_.reset();
    std::filesystem::remove_all(dir_);
  }
  virtual void install_more(httplib::Server&) {}

  struct Answer {
    int status = 0;
    json body;
  };
  Answer post(const std::string& path, const json& body) { return post_text(path, body.dump()); }
  Answer post_text(const std::string& path, const std::string& text) {
    httplib::Client client("127.0.0.1", serving_->port());
    client.set_read_timeout(60);
    auto res = client.Post(path, text, "application/json");
    if (!res) return {};
    return {res->status, json::parse(res->body, nullptr, false)};
  }
  // A call as `who` (a subject) with the current clock.
  Answer call(const std::string& who, const std::string& path, const std::string& action,
              json fields = json::object()) {
    fields["credential"] = token(who, now.load());
    fields["action"] = action;
    return post(path, fields);
  }

  std::atomic<std::int64_t> now = 1'800'000'000;
  std::string dir_;
  std::unique_ptr<cs::Store> store_;
  std::unique_ptr<cs::Api> api_;
  std::unique_ptr<Serving> serving_;
};

}  // namespace tessary::cloud_test
