/*
 * Implements RS256 tokens on OpenSSL's EVP interface: an unpadded base64url codec, RsaKey
 * factories that wrap each EVP_PKEY in a shared_ptr freed with EVP_PKEY_free, signing, JWKS output
 * and verification. Keys flow from generate or from_private_pem into sign_rs256 and jwks_of.
 * Published documents flow back through Jwks::parse, which rebuilds public keys with from_jwk.
 * verify_rs256 splits the token, pins the header to RS256 and finds the key by kid. It checks the
 * signature over the first two parts as sent, and only then decodes and checks the claims.
 */
#include "jwt.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <array>

namespace tessary::server_common {

using nlohmann::json;

namespace {

// Position 0 to 63 is the six-bit value; the last two entries, '-' and '_', make this base64url
// rather than base64.
constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// Every RsaKey holds its key through this, so copies share one EVP_PKEY, freed when the last copy
// goes.
std::shared_ptr<EVP_PKEY> own(EVP_PKEY* key) { return std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free); }

// A key parameter as big-endian bytes with no leading zeros, the form JWK numbers take; empty when
// the key lacks the parameter. The BIGNUM OpenSSL allocates is freed by the Bn wrapper.
std::string bn_bytes(EVP_PKEY* key, const char* name) {
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &raw) != 1) return {};
  Bn bn(raw);
  std::string out(static_cast<std::size_t>(BN_num_bytes(bn.get())), '\0');
  BN_bn2bin(bn.get(), reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

// Returns as many bytes as EVP_Digest reports, 32 for SHA-256.
std::string sha256(std::string_view data) {
  std::array<unsigned char, 32> digest{};
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest.data(), &size, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(digest.data()), size);
}

}  // namespace

// Three bytes become four characters; a last one or two bytes become two or three characters, with
// no '=' padding. For example 'M' (0x4D) gives v = 0x4D0000, whose top six-bit groups are 19 and
// 16, so "TQ"; "Ma" gives "TWE".
std::string base64url_encode(std::string_view bytes) {
  std::string out;
  // Upper bound on the output: four characters per started group of three bytes.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                 static_cast<unsigned char>(bytes[i + 2]);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  // Zero bits fill the unused low positions, which base64url_decode requires.
  if (bytes.size() - i == 1) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
  } else if (bytes.size() - i == 2) {
    unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
  }
  return out;
}

// Bits gather six per character in acc and leave eight at a time, most significant first. acc may
// wrap as it grows, which only loses bits already written out.
std::expected<std::string, std::string> base64url_decode(std::string_view text) {
  // One character carries six bits, too few for a byte, so a length of 1 modulo 4 never comes from
  // the encoder; lengths of 2 and 3 modulo 4 end in one or two bytes.
  if (text.size() % 4 == 1) return std::unexpected(std::string("bad base64url length"));
  std::string out;
  out.reserve(text.size() * 3 / 4);
  unsigned acc = 0;
  int bits = 0;
  for (char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z')
      v = c - 'A';
    else if (c >= 'a' && c <= 'z')
      v = c - 'a' + 26;
    else if (c >= '0' && c <= '9')
      v = c - '0' + 52;
    else if (c == '-')
      v = 62;
    else if (c == '_')
      v = 63;
    else
      return std::unexpected(std::string("bad base64url character"));
    // For "TR" the values 19 and 17 make 1233 in twelve bits: byte 77 goes out and four bits
    // remain, 1233 & 15 is 1, so the text is refused; "TQ" leaves 0 and decodes to "M".
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  // Leftover bits must be zero, so that each text has one decoding.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::unexpected(std::string("bad base64url padding bits"));
  return out;
}

// The RSA form of EVP_PKEY_Q_keygen reads its size argument as a size_t through varargs, hence the
// cast.
std::expected<RsaKey, std::string> RsaKey::generate(int bits) {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<std::size_t>(bits));
  if (!key) return std::unexpected(std::string("cannot generate an RSA key"));
  return RsaKey(own(key));
}

std::expected<RsaKey, std::string> RsaKey::from_private_pem(std::string_view pem) {
  // A read-only memory BIO over the caller's text; it is freed as soon as the key is read, so
  // nothing points into pem afterwards.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return std::unexpected(std::string("out of memory"));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!key) return std::unexpected(std::string("not a PEM private key"));
  // A PEM holding another kind of key parses but is refused here, and is freed directly since it
  // never reached own().
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
    EVP_PKEY_free(key);
    return std::unexpected(std::string("not an RSA key"));
  }
  return RsaKey(own(key));
}

std::expected<RsaKey, std::string> RsaKey::from_jwk(const json& jwk) {
  // kty must be "RSA" and n and e strings; other JWK members such as kid, alg and use are not
  // looked at here.
  if (!jwk.is_object() || jwk.value("kty", "") != "RSA" || !jwk.contains("n") || !jwk.contains("e") ||
      !jwk["n"].is_string() || !jwk["e"].is_string())
    return std::unexpected(std::string("not an RSA JWK"));
  auto n = base64url_decode(jwk["n"].get<std::string>());
  auto e = base64url_decode(jwk["e"].get<std::string>());
  // An empty number would make a zero modulus or exponent, so it is refused before any key is
  // built.
  if (!n || !e || n->empty() || e->empty()) return std::unexpected(std::string("bad RSA JWK numbers"));
  // JWK numbers are big-endian unsigned bytes, which BN_bin2bn reads as they are; a null result
  // stops the chain below.
  Bn bn_n(BN_bin2bn(reinterpret_cast<const unsigned char*>(n->data()), static_cast<int>(n->size()), nullptr));
  Bn bn_e(BN_bin2bn(reinterpret_cast<const unsigned char*>(e->data()), static_cast<int>(e->size()), nullptr));
  OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
  OSSL_PARAM* params = nullptr;
  EVP_PKEY_CTX* ctx = nullptr;
  EVP_PKEY* key = nullptr;
  // Each step runs only if the one before it succeeded; whatever was created is freed below either
  // way, and the OpenSSL free functions accept null for steps never reached.
  if (build && bn_n && bn_e && OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_N, bn_n.get()) == 1 &&
      OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_E, bn_e.get()) == 1 &&
      (params = OSSL_PARAM_BLD_to_param(build)) != nullptr &&
      (ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr)) != nullptr && EVP_PKEY_fromdata_init(ctx) == 1) {
    // The result code is not kept: key stays null when building fails, and the check after the
    // clean-up looks at that. Only n and e are given, so the key is public-only.
    EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params);
  }
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(build);
  if (!key) return std::unexpected(std::string("cannot build an RSA key from the JWK"));
  return RsaKey(own(key));
}

// Writes the key as unencrypted PEM. A public-only key, such as one made by from_jwk, cannot be
// written and yields the error instead.
std::expected<std::string, std::string> RsaKey::private_pem() const {
  BIO* bio = BIO_new(BIO_s_mem());
  if (!bio) return std::unexpected(std::string("out of memory"));
  std::string out;
  if (PEM_write_bio_PrivateKey(bio, key_.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1) {
    char* data = nullptr;
    // data points into the BIO's own buffer, so it is copied into out before BIO_free.
    long size = BIO_get_mem_data(bio, &data);
    out.assign(data, static_cast<std::size_t>(size));
  }
  BIO_free(bio);
  if (out.empty()) return std::unexpected(std::string("not a private key"));
  return out;
}

// n and e come out as minimal big-endian bytes in base64url, the same encoding from_jwk reads
// back.
json RsaKey::public_jwk(const std::string& kid) const {
  return {{"kty", "RSA"},
          {"use", "sig"},
          {"alg", "RS256"},
          {"kid", kid},
          {"n", base64url_encode(bn_bytes(key_.get(), OSSL_PKEY_PARAM_RSA_N))},
          {"e", base64url_encode(bn_bytes(key_.get(), OSSL_PKEY_PARAM_RSA_E))}};
}

std::string RsaKey::thumbprint() const {
  // Members in lexical order, no white space (RFC 7638).
  std::string canonical = "{\"e\":\"" + base64url_encode(bn_bytes(key_.get(), OSSL_PKEY_PARAM_RSA_E)) +
                          "\",\"kty\":\"RSA\",\"n\":\"" +
                          base64url_encode(bn_bytes(key_.get(), OSSL_PKEY_PARAM_RSA_N)) + "\"}";
  // The SHA-256 digest is 32 bytes, so the id is always 43 base64url characters.
  return base64url_encode(sha256(canonical));
}

int RsaKey::bits() const { return EVP_PKEY_get_bits(key_.get()); }

// Each key's kid is its thumbprint, so the id depends only on the public key.
json jwks_of(const std::vector<RsaKey>& keys) {
  json list = json::array();
  for (const auto& key : keys) list.push_back(key.public_jwk(key.thumbprint()));
  return {{"keys", list}};
}

// The signed input is base64url(header) "." base64url(claims) of the compact dumps; nlohmann::json
// keeps object members sorted, so the header serialises as alg, kid, typ.
std::expected<std::string, std::string> sign_rs256(const RsaKey& key, const std::string& kid, const json& claims) {
  json header = {{"alg", "RS256"}, {"typ", "JWT"}, {"kid", kid}};
  std::string input = base64url_encode(header.dump()) + "." + base64url_encode(claims.dump());
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::string signature;
  std::size_t size = 0;
  // The first EVP_DigestSign call, with no buffer, only reports the signature size; the second
  // writes it and may report a smaller size, hence the resize after it. RSA keys sign with PKCS#1
  // v1.5 padding by default, the scheme RS256 names.
  bool ok =
      ctx && EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
      EVP_DigestSign(ctx, nullptr, &size, reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
  if (ok) {
    signature.resize(size);
    ok = EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(signature.data()), &size,
                        reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
    signature.resize(size);
  }
  EVP_MD_CTX_free(ctx);
  if (!ok) return std::unexpected(std::string("cannot sign the token"));
  return input + "." + base64url_encode(signature);
}

// Unusable entries are skipped rather than failing the whole document, so a set with none left
// parses to an empty Jwks; only a document without a "keys" array is an error.
std::expected<Jwks, std::string> Jwks::parse(const json& document) {
  if (!document.is_object() || !document.contains("keys") || !document["keys"].is_array())
    return std::unexpected(std::string("not a JWKS document"));
  Jwks jwks;
  for (const auto& entry : document["keys"]) {
    if (!entry.is_object() || !entry.contains("kid") || !entry["kid"].is_string()) continue;
    // A missing alg or use is accepted; a present one that is not that exact string is skipped,
    // non-string values included.
    if (entry.contains("alg") && entry["alg"] != "RS256") continue;
    if (entry.contains("use") && entry["use"] != "sig") continue;
    auto key = RsaKey::from_jwk(entry);
    // Keys below 2048 bits are too weak to trust.
    if (!key || key->bits() < 2048) continue;
    // Duplicate kids are all kept, in document order.
    jwks.keys_.emplace_back(entry["kid"].get<std::string>(), std::move(*key));
  }
  return jwks;
}

// Linear scan returning the first key with that kid; the pointer stays valid while this Jwks lives
// unchanged.
const RsaKey* Jwks::find(std::string_view kid) const {
  for (const auto& [id, key] : keys_)
    if (id == kid) return &key;
  return nullptr;
}

namespace {

struct Parts {
  std::string_view header, payload, signature;
};

// Exactly two dots are required: "h.p.s" splits into three views of the token, while "h.p" and
// "h.p.s.x" are refused. Parts may be empty here; an empty header or payload then fails to decode
// as an object.
std::optional<Parts> split(std::string_view token) {
  auto first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  auto second = token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) return std::nullopt;
  return Parts{token.substr(0, first), token.substr(first + 1, second - first - 1), token.substr(second + 1)};
}

// Parsing with exceptions off turns bad JSON into a discarded value instead of a throw; only
// objects pass, so a part decoding to [1] fails.
std::optional<json> decode_object(std::string_view part) {
  auto text = base64url_decode(part);
  if (!text) return std::nullopt;
  json value = json::parse(*text, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  return value;
}

// Any JSON number is read as a double and truncated toward zero, so 12.9 becomes 12; a missing or
// non-number claim gives nullopt.
std::optional<std::int64_t> number_claim(const json& claims, const char* name) {
  auto it = claims.find(name);
  if (it == claims.end() || !it->is_number()) return std::nullopt;
  return static_cast<std::int64_t>(it->get<double>());
}

// aud may be one string or an array; in an array one matching string suffices and other element
// types are ignored. Any other type never matches.
bool audience_matches(const json& aud, const std::string& audience) {
  if (aud.is_string()) return aud.get<std::string>() == audience;
  if (aud.is_array())
    for (const auto& a : aud)
      if (a.is_string() && a.get<std::string>() == audience) return true;
  return false;
}

}  // namespace

// Unlike verify_rs256, neither alg nor signature is looked at; any failure to split or decode
// gives the empty string.
std::string token_kid(std::string_view token) {
  auto parts = split(token);
  if (!parts) return {};
  auto header = decode_object(parts->header);
  if (!header || !header->contains("kid") || !(*header)["kid"].is_string()) return {};
  return (*header)["kid"].get<std::string>();
}

std::expected<Claims, std::string> verify_rs256(std::string_view token, const Jwks& jwks,
                                                const VerifyOptions& options) {
  auto parts = split(token);
  if (!parts) return std::unexpected(std::string("malformed token"));
  auto header = decode_object(parts->header);
  if (!header) return std::unexpected(std::string("malformed token header"));
  // The algorithm is ours to choose, never the token's.
  if (header->value("alg", "") != "RS256") return std::unexpected(std::string("token algorithm is not RS256"));
  if (!header->contains("kid") || !(*header)["kid"].is_string())
    return std::unexpected(std::string("token names no key"));
  const RsaKey* key = jwks.find((*header)["kid"].get<std::string>());
  if (!key) return std::unexpected(std::string("token signed by an unknown key"));

  // An empty signature is refused before any verification work.
  auto signature = base64url_decode(parts->signature);
  if (!signature || signature->empty()) return std::unexpected(std::string("malformed token signature"));
  // The signed input is taken from the token text itself, header dot payload, not re-encoded from
  // parsed JSON, so it matches the signer's bytes exactly.
  std::string_view input = token.substr(0, parts->header.size() + 1 + parts->payload.size());
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  // pctx is owned by ctx, so freeing ctx releases both. The padding is pinned to PKCS#1 v1.5, the
  // scheme RS256 uses.
  bool good = ctx && EVP_DigestVerifyInit(ctx, &pctx, EVP_sha256(), nullptr, key->get()) == 1 &&
              EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) == 1 &&
              EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature->data()), signature->size(),
                               reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
  EVP_MD_CTX_free(ctx);
  if (!good) return std::unexpected(std::string("bad token signature"));

  // Claims are decoded only after the signature holds, so nothing from a badly signed token
  // reaches the claim checks.
  auto claims = decode_object(parts->payload);
  if (!claims) return std::unexpected(std::string("malformed token claims"));
  // Comparing the JSON value with the string also refuses a non-string iss.
  if (!claims->contains("iss") || (*claims)["iss"] != options.issuer)
    return std::unexpected(std::string("token from another issuer"));
  if (!claims->contains("aud") || !audience_matches((*claims)["aud"], options.audience))
    return std::unexpected(std::string("token for another audience"));
  auto exp = number_claim(*claims, "exp");
  auto iat = number_claim(*claims, "iat");
  if (!exp || !iat) return std::unexpected(std::string("token without exp or iat"));
  // Skew widens each bound. With skew 60 and exp 1000, now 1059 passes and now 1060 is refused; at
  // now 1000, iat 1060 passes and 1061 is refused, and nbf follows the rule of iat.
  if (options.now >= *exp + options.skew) return std::unexpected(std::string("token expired"));
  if (*iat > options.now + options.skew) return std::unexpected(std::string("token issued in the future"));
  if (auto nbf = number_claim(*claims, "nbf"); nbf && *nbf > options.now + options.skew)
    return std::unexpected(std::string("token not valid yet"));
  // sub must be a non-empty string; email is optional and stays empty when absent or not a string.
  if (!claims->contains("sub") || !(*claims)["sub"].is_string() || (*claims)["sub"].get<std::string>().empty())
    return std::unexpected(std::string("token without subject"));

  Claims out;
  out.subject = (*claims)["sub"].get<std::string>();
  if (claims->contains("email") && (*claims)["email"].is_string()) out.email = (*claims)["email"].get<std::string>();
  out.issued_at = *iat;
  out.expires = *exp;
  // all keeps every claim, including those not copied into the fields above.
  out.all = std::move(*claims);
  return out;
}

}  // namespace tessary::server_common
