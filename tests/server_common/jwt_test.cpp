// Identity tokens as the cloud checks them: signed with RS256 by a key of the
// identity service's JWKS, for our issuer and audience, inside their lifetime.

#include "common/jwt.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <string>

namespace {

using nlohmann::json;
using namespace tessary::server_common;

constexpr std::int64_t now = 1'800'000'000;
const std::string issuer = "https://identity.test/tessary";
const std::string audience = "tessary-test";

struct Keys {
  RsaKey signing = *RsaKey::generate();
  RsaKey other = *RsaKey::generate();
  std::string kid = signing.thumbprint();
  Jwks jwks = *Jwks::parse(jwks_of({signing}));
};

const Keys& keys() {
  static Keys k;
  return k;
}

json claims(std::int64_t iat = now, std::int64_t exp = now + 3600) {
  return {{"iss", issuer}, {"aud", audience}, {"sub", "account-1"}, {"email", "a@example.test"},
          {"iat", iat},    {"exp", exp}};
}

VerifyOptions options() { return {issuer, audience, now, 60}; }

std::string hand_made(const json& header, const json& body, const std::string& signature) {
  return base64url_encode(header.dump()) + "." + base64url_encode(body.dump()) + "." + base64url_encode(signature);
}

TEST(Base64Url, RoundTripsEveryTailLength) {
  for (std::string text : {std::string(), std::string("f"), std::string("fo"), std::string("foo"),
                           std::string("\xff\xfe\x00\x01\xfb", 5)}) {
    auto encoded = base64url_encode(text);
    EXPECT_EQ(encoded.find_first_of("+/="), std::string::npos) << encoded;
    auto decoded = base64url_decode(encoded);
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(*decoded, text);
  }
  EXPECT_EQ(base64url_encode("\xfb\xff"), "-_8");
}

TEST(Base64Url, RefusesOtherAlphabetsPaddingAndStrayBits) {
  for (const char* bad : {"ab+c", "ab/c", "YQ==", "a", "YR"}) EXPECT_FALSE(base64url_decode(bad)) << bad;
}

TEST(Jwt, SignedTokenVerifiesWithItsClaims) {
  auto token = sign_rs256(keys().signing, keys().kid, claims());
  ASSERT_TRUE(token) << token.error();
  auto verified = verify_rs256(*token, keys().jwks, options());
  ASSERT_TRUE(verified) << verified.error();
  EXPECT_EQ(verified->subject, "account-1");
  EXPECT_EQ(verified->email, "a@example.test");
  EXPECT_EQ(verified->expires, now + 3600);
  EXPECT_EQ(token_kid(*token), keys().kid);
}

TEST(Jwt, KeySurvivesPemAndJwkRoundTrips) {
  auto pem = keys().signing.private_pem();
  ASSERT_TRUE(pem);
  auto reloaded = RsaKey::from_private_pem(*pem);
  ASSERT_TRUE(reloaded) << reloaded.error();
  EXPECT_EQ(reloaded->thumbprint(), keys().kid);
  auto token = sign_rs256(*reloaded, keys().kid, claims());
  ASSERT_TRUE(token);
  EXPECT_TRUE(verify_rs256(*token, keys().jwks, options()));
  EXPECT_FALSE(RsaKey::from_private_pem("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"));
}

TEST(Jwt, ClockSkewOfAtMostSixtySeconds) {
  struct Case {
    const char* name;
    std::int64_t iat, exp;
    bool accepted;
  } cases[] = {
      {"expired 59 s ago", now - 3600, now - 59, true},       {"expired 60 s ago", now - 3600, now - 60, false},
      {"expired an hour ago", now - 7200, now - 3600, false}, {"issued 60 s ahead", now + 60, now + 3600, true},
      {"issued 61 s ahead", now + 61, now + 3600, false},
  };
  for (const auto& c : cases) {
    auto token = sign_rs256(keys().signing, keys().kid, claims(c.iat, c.exp));
    ASSERT_TRUE(token);
    auto verified = verify_rs256(*token, keys().jwks, options());
    EXPECT_EQ(static_cast<bool>(verified), c.accepted) << c.name << (verified ? "" : ": " + verified.error());
  }
}

TEST(Jwt, RefusesForgedAndMisdirectedTokens) {
  const auto& k = keys();
  auto good = *sign_rs256(k.signing, k.kid, claims());
  auto header_of = [](const std::string& kid, const char* alg) {
    return json{{"alg", alg}, {"typ", "JWT"}, {"kid", kid}};
  };

  // HS256 keyed with the public modulus the JWKS publishes: the classic confusion.
  std::string hs_input = base64url_encode(header_of(k.kid, "HS256").dump()) + "." + base64url_encode(claims().dump());
  std::string secret = k.signing.public_jwk(k.kid)["n"].get<std::string>();
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_size = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(hs_input.data()), hs_input.size(), mac, &mac_size);
  std::string hs256 = hs_input + "." + base64url_encode(std::string(reinterpret_cast<char*>(mac), mac_size));

  json other_claims = claims();
  other_claims["sub"] = "account-2";
  std::string swapped_payload =
      good.substr(0, good.find('.')) + "." + base64url_encode(other_claims.dump()) + good.substr(good.rfind('.'));
  json no_subject = claims();
  no_subject.erase("sub");
  json audiences = claims();
  audiences["aud"] = json::array({"someone-else", audience});

  struct Case {
    const char* name;
    std::string token;
    bool accepted;
  } cases[] = {
      {"signed by another key under our kid", *sign_rs256(k.other, k.kid, claims()), false},
      {"unknown kid", *sign_rs256(k.other, k.other.thumbprint(), claims()), false},
      {"alg none", hand_made(header_of(k.kid, "none"), claims(), ""), false},
      {"alg none with our signature", hand_made(header_of(k.kid, "none"), claims(), "x"), false},
      {"HS256 keyed with the public key", hs256, false},
      {"payload swapped under a good signature", swapped_payload, false},
      {"another audience",
       *sign_rs256(k.signing, k.kid,
                   [] {
                     auto c = claims();
                     c["aud"] = "other-app";
                     return c;
                   }()),
       false},
      {"another issuer",
       *sign_rs256(k.signing, k.kid,
                   [] {
                     auto c = claims();
                     c["iss"] = "https://evil.test";
                     return c;
                   }()),
       false},
      {"no subject", *sign_rs256(k.signing, k.kid, no_subject), false},
      {"not three parts", "abc.def", false},
      {"audience list holding ours", *sign_rs256(k.signing, k.kid, audiences), true},
  };
  for (const auto& c : cases) {
    auto verified = verify_rs256(c.token, k.jwks, options());
    EXPECT_EQ(static_cast<bool>(verified), c.accepted) << c.name;
  }
}

TEST(Jwt, JwksKeepsOnlyStrongRsaSigningKeys) {
  auto weak = RsaKey::generate(1024);
  ASSERT_TRUE(weak);
  json document = jwks_of({*weak});
  json hmac_entry = keys().signing.public_jwk("hs");
  hmac_entry["alg"] = "HS256";
  document["keys"].push_back(hmac_entry);
  document["keys"].push_back(json{{"kty", "oct"}, {"kid", "sym"}, {"k", "c2VjcmV0"}});
  document["keys"].push_back(keys().signing.public_jwk("good"));
  auto jwks = Jwks::parse(document);
  ASSERT_TRUE(jwks);
  EXPECT_EQ(jwks->find(weak->thumbprint()), nullptr);
  EXPECT_EQ(jwks->find("hs"), nullptr);
  EXPECT_EQ(jwks->find("sym"), nullptr);
  EXPECT_NE(jwks->find("good"), nullptr);
  EXPECT_FALSE(Jwks::parse(json::array()));
}

}  // namespace
