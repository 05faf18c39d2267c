/*
 * Tests verify_signature and parse_public_key against signature files made by the real minisign
 * tool with the fixture keys "test" and "other". Both the pre-hashed and the legacy algorithm must
 * verify, and each reports which one it was along with the trusted comment. Forged or malformed
 * inputs are built by decoding a signature file, swapping a line, and re-encoding it, and every
 * one of them must be refused. The public-key setting must parse from the fixture and be refused
 * for texts that are not a key file.
 */
#include <gtest/gtest.h>

#include "platform/updater/minisign.hpp"
#include "support.hpp"

namespace tessary::platform::updater {
namespace {

using namespace updater_test;

const std::string kArchive = "#!/bin/sh\necho 0.2.8\n";

// Uses EXPECT_TRUE because gtest's ASSERT macros only work in functions returning void.
PublicKey test_key() {
  auto key = parse_public_key(pubkey_setting("test"));
  EXPECT_TRUE(key) << key.error();
  return *key;
}

// Rewrites one line (0-based) of a base64-encoded signature file.
std::string with_line(const std::string& encoded, int index, const std::string& line) {
  unsigned char buf[1024];
  size_t len = 0;
  sodium_base642bin(buf, sizeof buf, encoded.data(), encoded.size(), nullptr, &len, nullptr,
                    sodium_base64_VARIANT_ORIGINAL);
  std::string text(reinterpret_cast<char*>(buf), len), out;
  int i = 0;
  // Splits the decoded text on '\n' and rebuilds it with every line newline-terminated, replacing
  // the line at `index` whole.
  for (std::size_t start = 0; start < text.size(); ++i) {
    auto nl = text.find('\n', start);
    out += (i == index ? line : text.substr(start, nl - start)) + "\n";
    start = nl + 1;
  }
  return base64(out);
}

TEST(Minisign, VerifiesBothAlgorithmsMadeByTheTool) {
  for (bool legacy : {false, true}) {
    auto sig = minisign(kArchive, "test", legacy, "timestamp:1\tfile:doravel-workloft");
    ASSERT_FALSE(sig.empty()) << "minisign must be installed";
    auto verified = verify_signature(test_key(), sig, kArchive);
    ASSERT_TRUE(verified) << verified.error();
    // The default algorithm is pre-hashed, and -l asks minisign for the legacy one, so prehashed
    // must be the opposite of `legacy`.
    EXPECT_EQ(verified->prehashed, !legacy);
    EXPECT_EQ(verified->trusted_comment, "timestamp:1\tfile:doravel-workloft");
  }
}

TEST(Minisign, RefusesWhatDoesNotVerify) {
  const auto good = minisign(kArchive, "test");
  const auto good_legacy = minisign(kArchive, "test", true);
  const auto other = minisign(kArchive, "other");
  // The other key's signature line under the test key's id: only the cryptography can tell.
  auto other_raw_line = [&] {
    unsigned char buf[1024];
    size_t len = 0;
    sodium_base642bin(buf, sizeof buf, other.data(), other.size(), nullptr, &len, nullptr,
                      sodium_base64_VARIANT_ORIGINAL);
    std::string text(reinterpret_cast<char*>(buf), len);
    auto line = text.substr(text.find('\n') + 1);
    line = line.substr(0, line.find('\n'));
    unsigned char sig[74];
    sodium_base642bin(sig, sizeof sig, line.data(), line.size(), nullptr, &len, nullptr,
                      sodium_base64_VARIANT_ORIGINAL);
    auto key = test_key();
    // In the decoded 74 bytes, the 8 bytes from offset 2 are overwritten with the test key's id.
    // The result then matches the test key by id, and only the signature check itself can reject
    // it.
    std::memcpy(sig + 2, key.key_id.data(), 8);
    return base64(std::string(reinterpret_cast<char*>(sig), 74));
  }();

  // Index 1 is the signature line and index 2 the trusted-comment line. Altering the comment must
  // break the check that covers it even though the signature line is untouched.
  struct Case {
    const char* what;
    std::string signature;
    std::string data;
  } cases[] = {
      {"tampered archive (pre-hashed)", good, kArchive + " "},
      {"tampered archive (plain)", good_legacy, "#!/bin/sh\necho 0.2.9\n"},
      {"signed by another key", other, kArchive},
      {"another key's signature under this key's id", with_line(other, 1, other_raw_line), kArchive},
      {"altered trusted comment", with_line(good, 2, "trusted comment: timestamp:1\tfile:evil"), kArchive},
      {"not base64", "%%%", kArchive},
      {"a public key instead of a signature", pubkey_setting("test"), kArchive},
      {"empty", "", kArchive},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(verify_signature(test_key(), c.signature, c.data)) << c.what;
  }
}

TEST(Minisign, PublicKeySetting) {
  auto key = parse_public_key(pubkey_setting("test"));
  ASSERT_TRUE(key) << key.error();
  // Pins the length of the encoded fixture setting.
  EXPECT_EQ(pubkey_setting("test").size(), 152u);
  // The release build's placeholder and other texts that are not a key file.
  for (const std::string& bad : {std::string(), std::string("RWQ3DQ96iEtR5oKrkK0CoXX7Q8Soiurqty99TH38yJNojEYHXj2WbBPe"),
                                 base64("untrusted comment: x\nAAAA\n")}) {
    // The three texts are an empty string, a bare key line, and an encoded text with only a
    // comment and a short line.
    EXPECT_FALSE(parse_public_key(bad)) << bad;
  }
}

}  // namespace
}  // namespace tessary::platform::updater
