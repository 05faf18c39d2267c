#pragma once
// Semantic versions (major.minor.patch, optional pre-release and build metadata)
// and their precedence order: the updater offers a release only when its version
// is newer than the running one.
#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace tessary::platform::updater {

struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre_release;  // dot-separated identifiers; empty for a release
  std::string build;                     // metadata after "+"; ignored by the order
};

// Parses a strict semantic version ("1.0.0-rc.1+build.5"). Leading zeros in numeric
// parts, empty identifiers and characters outside [0-9A-Za-z-] are errors.
std::expected<Version, std::string> parse_version(std::string_view text);

// Precedence: numeric parts first; a pre-release sorts before its release;
// pre-release identifiers compare numerically when both are numbers, numbers sort
// before words, and a shorter list that is a prefix sorts first. Build metadata
// takes no part.
std::strong_ordering compare(const Version& a, const Version& b);

}  // namespace tessary::platform::updater
