/*
 * Tests version parsing and ordering and manifest parsing directly. order turns compare's result
 * into -1, 0 or 1, and the cases check it against the running version 0.2.7 and along a chain of
 * pre-releases. Strings that are not semantic versions must be rejected. Manifests must yield
 * their fields and per-platform entries, or be refused when malformed.
 */
#include <gtest/gtest.h>

#include "platform/updater/manifest.hpp"
#include "platform/updater/version.hpp"

namespace tessary::platform::updater {
namespace {

int order(const char* a, const char* b) {
  auto x = parse_version(a), y = parse_version(b);
  EXPECT_TRUE(x && y) << a << " / " << b;
  auto c = compare(*x, *y);
  // compare may return any signed value, so only its sign is kept.
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

TEST(VersionOrder, AgainstTheRunningVersion) {
  struct Case {
    const char* candidate;
    int vs_running;  // -1 older, 0 same, 1 newer than 0.2.7
  };
  // "0.10.0" is newer because 10 > 2 as numbers. "0.2.7+build.9" is equal because build metadata
  // does not count. "0.2.7-rc.1" is older than the release it precedes.
  for (auto [candidate, expected] :
       {Case{"0.2.7", 0}, Case{"0.2.6", -1}, Case{"0.2.8", 1}, Case{"0.10.0", 1}, Case{"1.0.0-rc.1", 1},
        Case{"0.2.7-rc.1", -1}, Case{"0.2.7+build.9", 0}, Case{"0.1.99", -1}, Case{"0.3.0", 1}}) {
    EXPECT_EQ(order(candidate, "0.2.7"), expected) << candidate;
  }
}

TEST(VersionOrder, PreReleasePrecedence) {
  // Each is lower than the next.
  const char* chain[] = {"1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                         "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",       "1.0.0"};
  // Checks each adjacent pair in both directions: seven pairs for eight entries.
  for (std::size_t i = 0; i + 1 < std::size(chain); ++i) {
    EXPECT_EQ(order(chain[i], chain[i + 1]), -1) << chain[i] << " < " << chain[i + 1];
    EXPECT_EQ(order(chain[i + 1], chain[i]), 1);
  }
  EXPECT_EQ(order("1.0.0-9", "1.0.0-10"), -1);  // numerically, not as text
}

TEST(VersionParse, RejectsWhatIsNotASemanticVersion) {
  // The rejected strings include wrong part counts, a prefix, leading zeros, empty or leading-zero
  // pre-release parts, an empty build part, non-ASCII text, surrounding space, and an overflowing
  // number.
  for (const char* bad : {"", "0.2", "0.2.7.1", "v0.2.8", "00.2.8", "0.02.8", "0.2.8-", "0.2.8-01", "0.2.8-a..b",
                          "0.2.8+", "0.2.8-é", " 0.2.8", "0.2.x", "99999999999999999999.0.0"}) {
    EXPECT_FALSE(parse_version(bad)) << '"' << bad << '"';
  }
}

TEST(Manifest, ReadsTheFieldsAndPlatforms) {
  auto m = parse_manifest(R"({"version":"0.2.8","notes":"n","pub_date":"2025-06-01T10:00:00Z",
    "platforms":{"linux-x86_64":{"url":"https://h/a","signature":"c2ln"},"darwin-aarch64":{"url":"https://h/b","signature":"eA=="}}})");
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->version, "0.2.8");
  EXPECT_EQ(m->notes, "n");
  EXPECT_EQ(m->pub_date, "2025-06-01T10:00:00Z");
  ASSERT_TRUE(m->platforms.contains(kPlatformTarget));
  EXPECT_EQ(m->platforms.find(kPlatformTarget)->second.url, "https://h/a");

  // Only version and platforms are required; notes defaults to empty and pub_date to absent.
  auto minimal = parse_manifest(R"({"version":"0.2.8","platforms":{}})");
  ASSERT_TRUE(minimal) << minimal.error();
  EXPECT_EQ(minimal->notes, "");
  EXPECT_FALSE(minimal->pub_date);
}

TEST(Manifest, RefusesMalformedManifests) {
  // These are refused for non-JSON, a non-object, a missing, non-semantic or non-string version,
  // missing platforms, a platform entry without a signature or not an object, and non-string
  // notes.
  for (const char* bad : {
           "not json",
           "[]",
           R"({"platforms":{}})",
           R"({"version":"latest","platforms":{}})",
           R"({"version":8,"platforms":{}})",
           R"({"version":"0.2.8"})",
           R"({"version":"0.2.8","platforms":{"linux-x86_64":{"url":"https://h/a"}}})",
           R"({"version":"0.2.8","platforms":{"linux-x86_64":"https://h/a"}})",
           R"({"version":"0.2.8","notes":5,"platforms":{}})",
       }) {
    EXPECT_FALSE(parse_manifest(bad)) << bad;
  }
}

}  // namespace
}  // namespace tessary::platform::updater
