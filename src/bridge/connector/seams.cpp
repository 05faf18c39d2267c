/*
 * Reads the connector's test overrides from environment variables into one shared, immutable Seams
 * value. A test build reads the five variables and returns null when none is set. Otherwise it
 * parses each one given: entry lists go through parse_entries, and timeouts go through millis with
 * the struct's defaults as the fallback. Other builds skip all reading at compile time.
 */
#include "seams.hpp"

#include <tessary/settings.hpp>

#include <charconv>
#include <cstdlib>
#include <string_view>

#include "platform/ascii.hpp"

namespace tessary::bridge::connector {

namespace {

// An unset variable and one set to the empty string both count as absent, so an empty value never
// overrides anything.
const char* env(const char* name) {
  const char* value = std::getenv(name);
  return value && *value ? value : nullptr;
}

// "host:port:address[,host:port:address...]"; an IPv6 address may follow the
// second colon as it is ("h:443:::1") or in brackets.
std::vector<ResolveEntry> parse_entries(std::string_view text) {
  std::vector<ResolveEntry> entries;
  while (!text.empty()) {
    const size_t comma = text.find(',');
    std::string_view item = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    // Items without two colons are skipped, e.g. "h:443"; a missing first colon makes second npos
    // as well. The address is everything after the second colon, so "h:443:::1" gives host "h",
    // port 443 and address "::1".
    const size_t first = item.find(':');
    const size_t second = first == std::string_view::npos ? first : item.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    ResolveEntry entry;
    entry.host = platform::ascii_lower(item.substr(0, first));
    std::string_view port = item.substr(first + 1, second - first - 1);
    // A port that does not parse as a number, including an empty one, drops only this item; the
    // remaining items are still read.
    if (std::from_chars(port.data(), port.data() + port.size(), entry.port).ec != std::errc()) continue;
    std::string_view address = item.substr(second + 1);
    // Brackets are stripped only when both are present around something, so "[::1]" becomes "::1".
    if (address.size() > 2 && address.front() == '[' && address.back() == ']')
      address = address.substr(1, address.size() - 2);
    entry.address = std::string(address);
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::chrono::milliseconds millis(const char* value, std::chrono::milliseconds fallback) {
  if (!value) return fallback;
  long long ms = 0;
  std::string_view text(value);
  // Unparsable, zero and negative values keep the fallback; for example "0" leaves the 45000 ms
  // default.
  if (std::from_chars(text.data(), text.data() + text.size(), ms).ec != std::errc() || ms <= 0) return fallback;
  return std::chrono::milliseconds(ms);
}

}  // namespace

std::shared_ptr<const Seams> seams_from_environment() {
  if constexpr (!settings::test_seams) {
    return nullptr;
  } else {
    const char* standins = env("TESSARY_TEST_CONNECTOR_STANDINS");
    const char* resolve = env("TESSARY_TEST_CONNECTOR_RESOLVE");
    const char* ca = env("TESSARY_TEST_CONNECTOR_CA");
    const char* head = env("TESSARY_TEST_CONNECTOR_HEAD_TIMEOUT_MS");
    const char* body = env("TESSARY_TEST_CONNECTOR_BODY_TIMEOUT_MS");
    if (!standins && !resolve && !ca && !head && !body) return nullptr;
    auto seams = std::make_shared<Seams>();
    if (standins) seams->standins = parse_entries(standins);
    if (resolve) seams->resolve = parse_entries(resolve);
    if (ca) seams->ca_file = ca;
    seams->head_timeout = millis(head, seams->head_timeout);
    seams->body_timeout = millis(body, seams->body_timeout);
    return seams;
  }
}

}  // namespace tessary::bridge::connector
