/*
 * Parses strict semantic version strings into Version and orders them by precedence. parse_version
 * peels the text from the right: build metadata after the first '+', then pre-release identifiers
 * after the first '-', then exactly three dotted numbers, each checked by parse_number. compare
 * applies the precedence rules to parsed values and relies on parse_version having rejected
 * leading zeros in numeric identifiers.
 */
#include "version.hpp"

#include <algorithm>
#include <charconv>
#include <tuple>

namespace tessary::platform::updater {
namespace {

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool identifier_chars(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

std::expected<std::uint64_t, std::string> parse_number(std::string_view part, std::string_view text) {
  // A lone "0" is accepted but "07" is not.
  if (!all_digits(part) || (part.size() > 1 && part.front() == '0')) {
    return std::unexpected("invalid version number \"" + std::string(part) + "\" in \"" + std::string(text) + "\"");
  }
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  // from_chars reports result_out_of_range for any part above the uint64 maximum.
  if (ec != std::errc{} || end != part.data() + part.size()) {
    return std::unexpected("version number out of range in \"" + std::string(text) + "\"");
  }
  return value;
}

// Always returns at least one part: "" gives one empty part and "1..2" gives "1", "", "2". Callers
// reject the empty parts.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  for (;;) {
    auto dot = s.find('.');
    parts.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  return parts;
}

}  // namespace

std::expected<Version, std::string> parse_version(std::string_view text) {
  std::string_view rest = text;
  Version v;
  if (auto plus = rest.find('+'); plus != std::string_view::npos) {
    auto build = rest.substr(plus + 1);
    for (auto id : split_dots(build)) {
      // Build identifiers only need allowed characters; unlike pre-release ones, leading zeros are
      // accepted.
      if (!identifier_chars(id)) return std::unexpected("invalid build metadata in \"" + std::string(text) + "\"");
    }
    v.build = std::string(build);
    rest = rest.substr(0, plus);
  }
  // Only the first '-' starts the pre-release, so "1.0.0-rc-1" has the single identifier "rc-1".
  if (auto dash = rest.find('-'); dash != std::string_view::npos) {
    for (auto id : split_dots(rest.substr(dash + 1))) {
      if (!identifier_chars(id) || (all_digits(id) && id.size() > 1 && id.front() == '0')) {
        return std::unexpected("invalid pre-release identifier in \"" + std::string(text) + "\"");
      }
      v.pre_release.emplace_back(id);
    }
    rest = rest.substr(0, dash);
  }
  auto core = split_dots(rest);
  if (core.size() != 3) return std::unexpected("\"" + std::string(text) + "\" is not a semantic version");
  std::uint64_t* fields[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    auto n = parse_number(core[i], text);
    if (!n) return std::unexpected(n.error());
    *fields[i] = *n;
  }
  return v;
}

std::strong_ordering compare(const Version& a, const Version& b) {
  if (auto c = std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch); c != 0) return c;
  if (a.pre_release.empty() || b.pre_release.empty()) {
    // A release outranks any of its pre-releases.
    return a.pre_release.empty() <=> b.pre_release.empty();
  }
  auto n = std::min(a.pre_release.size(), b.pre_release.size());
  for (std::size_t i = 0; i < n; ++i) {
    const auto& x = a.pre_release[i];
    const auto& y = b.pre_release[i];
    bool xn = all_digits(x), yn = all_digits(y);
    if (xn && yn) {
      // Equal-length digit strings without leading zeros compare as numbers.
      if (auto c = x.size() <=> y.size(); c != 0) return c;
      if (auto c = x <=> y; c != 0) return c;
    } else if (xn != yn) {
      return xn ? std::strong_ordering::less : std::strong_ordering::greater;
    } else if (auto c = x <=> y; c != 0) {
      return c;
    }
  }
  // When all shared identifiers are equal, the shorter list sorts first, so "rc" comes before
  // "rc.1".
  return a.pre_release.size() <=> b.pre_release.size();
}

}  // namespace tessary::platform::updater
