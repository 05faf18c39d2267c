// The URL parser against the web-platform-tests URL data (read in place from
// the shared test data, never copied into the project) and the refusal texts
// that the connector proxy shows for each kind of parse failure.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <string>

#include "bridge/connector/url.hpp"

namespace tessary::bridge::connector {
namespace {

using nlohmann::json;

// The shared test data beside the project; TESSARY_WPT_URL_DIR names another place.
std::filesystem::path wpt_dir() {
  if (const char* dir = std::getenv("TESSARY_WPT_URL_DIR"); dir && *dir) return dir;
  return std::filesystem::path(TESSARY_SOURCE_DIR) / ".." / "shared" / "testdata" / "wpt-url";
}

std::optional<json> load_wpt(const char* name) {
  std::ifstream in(wpt_dir() / name);
  if (!in) return std::nullopt;
  return json::parse(in);
}

// Without the data the cases cannot run. Where the data is required
// (TESSARY_REQUIRE_TEST_DATA, set by scripts/test) that is a failure; a developer's
// own run skips them, and says so where it cannot be missed.
#define TESSARY_WPT_DATA_OR_SKIP(data)                                                                   \
  if (!(data)) {                                                                                         \
    if (const char* required = std::getenv("TESSARY_REQUIRE_TEST_DATA"); required && *required)          \
      FAIL() << "the web-platform-tests URL data is missing at " << wpt_dir();                           \
    std::cerr << "\n*** SKIPPED: the web-platform-tests URL cases did not run: no data at " << wpt_dir() \
              << " ***\n\n";                                                                             \
    GTEST_SKIP() << "no web-platform-tests URL data at " << wpt_dir();                                   \
  }

bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

// The scheme an input would get: its own when it starts with one, else the base's.
std::string scheme_of(std::string input, const std::optional<std::string>& base) {
  std::size_t a = 0;
  while (a < input.size() && static_cast<unsigned char>(input[a]) <= 0x20) ++a;
  std::string scheme;
  for (std::size_t i = a; i < input.size(); ++i) {
    const char c = input[i];
    if (c == ':' && !scheme.empty()) return scheme;
    if (c == '\t' || c == '\n' || c == '\r') continue;
    if (std::isalpha(static_cast<unsigned char>(c)) ||
        (!scheme.empty() && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')))
      scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    else
      break;
  }
  if (base) return scheme_of(*base, std::nullopt);
  return "";
}

json describe(const Url& url) {
  std::string host = url.host.value_or("");
  if (url.port) host += ":" + std::to_string(*url.port);
  return {
      {"href", url.href()},
      {"protocol", url.scheme + ":"},
      {"username", url.username},
      {"password", url.password},
      {"host", host},
      {"hostname", url.host.value_or("")},
      {"port", url.port ? std::to_string(*url.port) : ""},
      {"pathname", url.pathname()},
      {"search", url.query && !url.query->empty() ? "?" + *url.query : ""},
      {"hash", url.fragment && !url.fragment->empty() ? "#" + *url.fragment : ""},
  };
}

// Cases where UTS #46 as the URL standard applies it and libidn2 (which adds
// the IDNA2008 rules) disagree. They are listed by input so that any other
// difference fails the test.
const std::set<std::string>& idna_exclusions() {
  static const std::set<std::string> inputs = {
      // IDNA2008 disallows symbols that UTS #46 keeps (U+2603, U+2665, U+2027, U+2183, U+3EFC)
      "ftp://%e2%98%83",
      "https://%e2%98%83",
      "\u2665.net",
      "www.lookout\u2027net",
      "\u2183.com",
      // IDNA2008 hyphen and label-length rules, which the URL standard turns off
      "a\u2020--",
      "-\u2020",
      "x01234567890123456789012345678901234567890123456789012345678901\u2020",
      // libidn2's Unicode tables predate the mappings of U+1E9E (to U+00DF), of
      // U+04C0 and U+2F868, and of the default-ignorable U+180E and U+206B (to nothing)
      "\U0002F868.com",
      "\u1E9E.com",
      "\u1E9E.foo.com",
      "\u04C0.com",
      "look\u180Eout.net",
      "look\u206Bout.net",
  };
  return inputs;
}

TEST(WptUrl, SpecialSchemeCasesMatchTheStandard) {
  auto data = load_wpt("urltestdata.json");
  TESSARY_WPT_DATA_OR_SKIP(data);
  int passed = 0, excluded = 0, special = 0;
  for (const auto& test : *data) {
    if (!test.is_object()) continue;
    const std::string input = test["input"];
    std::optional<std::string> base;
    if (test.contains("base") && test["base"].is_string()) base = test["base"].get<std::string>();
    const bool expect_failure = test.value("failure", false);
    const std::string scheme =
        expect_failure ? scheme_of(input, base)
                       : test["protocol"].get<std::string>().substr(0, test["protocol"].get<std::string>().size() - 1);
    if (!is_special(scheme)) continue;
    ++special;
    if (idna_exclusions().contains(input)) {
      ++excluded;
      continue;
    }
    std::optional<Url> base_url;
    if (base) {
      auto parsed = parse_url(*base);
      if (!parsed) {
        EXPECT_TRUE(expect_failure) << "base " << *base << " did not parse: " << parsed.error();
        if (expect_failure) ++passed;
        continue;
      }
      base_url = *parsed;
    }
    auto url = parse_url(input, base_url ? &*base_url : nullptr);
    if (expect_failure) {
      EXPECT_FALSE(url.has_value()) << "input " << json(input) << " base " << json(base.value_or("(none)")) << " gave "
                                    << (url ? url->href() : "");
      if (!url) ++passed;
      continue;
    }
    if (!url) {
      ADD_FAILURE() << "input " << json(input) << " base " << json(base.value_or("(none)"))
                    << " failed: " << url.error();
      continue;
    }
    const json got = describe(*url);
    bool same = true;
    for (const auto& [key, value] : got.items()) {
      if (test.contains(key) && test[key] != value) {
        ADD_FAILURE() << "input " << json(input) << " base " << json(base.value_or("(none)")) << ": " << key << " is "
                      << value << ", expected " << test[key];
        same = false;
      }
    }
    if (same) ++passed;
  }
  std::cout << "[ wpt-url  ] urltestdata special-scheme cases: " << passed << " of " << special << " pass, " << excluded
            << " excluded\n";
}

TEST(WptUrl, ToAsciiCasesMatchTheStandard) {
  auto data = load_wpt("toascii.json");
  TESSARY_WPT_DATA_OR_SKIP(data);
  int passed = 0, excluded = 0, total = 0;
  for (const auto& test : *data) {
    if (!test.is_object()) continue;
    ++total;
    const std::string input = test["input"];
    if (idna_exclusions().contains(input)) {
      ++excluded;
      continue;
    }
    auto url = parse_url("https://" + input + "/x");
    if (test["output"].is_null()) {
      EXPECT_FALSE(url.has_value()) << "input " << json(input) << " gave host " << url->host.value_or("");
      if (!url) ++passed;
    } else if (!url) {
      ADD_FAILURE() << "input " << json(input) << " failed: " << url.error();
    } else {
      EXPECT_EQ(url->host.value_or(""), test["output"].get<std::string>()) << "input " << json(input);
      if (url->host == test["output"].get<std::string>()) ++passed;
    }
  }
  std::cout << "[ wpt-url  ] toascii cases: " << passed << " of " << total << " pass, " << excluded << " excluded\n";
}

struct ErrorCase {
  const char* input;
  const char* text;
};

class ParseErrorText : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ParseErrorText, NamesTheFailure) {
  auto url = parse_url(GetParam().input);
  ASSERT_FALSE(url.has_value()) << url->href();
  EXPECT_EQ(url.error(), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Texts, ParseErrorText,
                         ::testing::Values(ErrorCase{"api.example.com/v1", "relative URL without a base"},
                                           ErrorCase{"", "relative URL without a base"},
                                           ErrorCase{"https://", "empty host"},
                                           ErrorCase{"https://user@/path", "empty host"},
                                           ErrorCase{"https://:443/", "empty host"},
                                           ErrorCase{"https://example.com:65536/", "invalid port number"},
                                           ErrorCase{"https://example.com:8a/", "invalid port number"},
                                           ErrorCase{"https://1.2.3.256/", "invalid IPv4 address"},
                                           ErrorCase{"https://0x100000000/", "invalid IPv4 address"},
                                           ErrorCase{"https://[::1/", "invalid IPv6 address"},
                                           ErrorCase{"https://[1::2::3]/", "invalid IPv6 address"},
                                           ErrorCase{"https://exa mple.com/", "invalid domain character"},
                                           ErrorCase{"https://exa%25mple.com/", "invalid domain character"},
                                           ErrorCase{"https://xn--te\u0161la/", "invalid international domain name"}));

TEST(Url, HostsThatHideLoopbackBecomeAddresses) {
  struct Case {
    const char* input;
    const char* host;
    HostKind kind;
  };
  for (const Case& c :
       {Case{"https://2130706433/", "127.0.0.1", HostKind::Ipv4}, Case{"https://0x7f.1/", "127.0.0.1", HostKind::Ipv4},
        Case{"https://127.1/", "127.0.0.1", HostKind::Ipv4}, Case{"https://0177.0.0.01/", "127.0.0.1", HostKind::Ipv4},
        Case{"https://%31%32%37.0.0.1/", "127.0.0.1", HostKind::Ipv4},
        Case{"https://[::ffff:127.0.0.1]/", "[::ffff:7f00:1]", HostKind::Ipv6},
        Case{"https://LOCALHOST/", "localhost", HostKind::Domain},
        Case{"https://\xEF\xBD\x8C\xEF\xBD\x8F\xEF\xBD\x83\xEF\xBD\x81\xEF\xBD\x8C\xEF\xBD\x88"
             "\xEF\xBD\x8F\xEF\xBD\x93\xEF\xBD\x94/",  // full-width "localhost"
             "localhost", HostKind::Domain}}) {
    auto url = parse_url(c.input);
    ASSERT_TRUE(url.has_value()) << c.input << ": " << url.error();
    EXPECT_EQ(url->host.value_or(""), c.host) << c.input;
    EXPECT_EQ(url->host_kind, c.kind) << c.input;
  }
}

TEST(Url, RequestFormLeavesOutCredentialsAndFragment) {
  auto url = parse_url("HTTPS://us%20er:p%40ss@Example.COM:443/a/./b/../c?q=1 2#frag");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->href(), "https://us%20er:p%40ss@example.com/a/c?q=1%202#frag");
  EXPECT_EQ(url->href_without_credentials(), "https://example.com/a/c?q=1%202");
  EXPECT_EQ(percent_decode(url->username), "us er");
  EXPECT_EQ(percent_decode(url->password), "p@ss");
}

}  // namespace
}  // namespace tessary::bridge::connector
