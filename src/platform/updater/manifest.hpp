#pragma once
// The release manifest the update feed publishes:
//   {"version": "0.2.8", "notes": "...", "pub_date": "2025-01-31T12:00:00Z",
//    "platforms": {"linux-x86_64": {"url": "https://...", "signature": "<base64 .minisig>"}}}
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "version.hpp"

namespace tessary::platform::updater {

// The platform target of this build in the manifest's "platforms" table.
inline constexpr std::string_view kPlatformTarget = "linux-x86_64";

struct PlatformRelease {
  std::string url;
  std::string signature;  // base64 of the archive's minisign signature file
};

struct ReleaseManifest {
  std::string version;  // as written; it parses as a semantic version
  Version parsed_version;
  std::string notes;
  std::optional<std::string> pub_date;
  std::map<std::string, PlatformRelease, std::less<>> platforms;
};

// Reads a manifest. "version" (a semantic version) and "platforms" (an object whose
// entries each carry string "url" and "signature") are required; "notes" and
// "pub_date" are optional strings.
std::expected<ReleaseManifest, std::string> parse_manifest(std::string_view text);

}  // namespace tessary::platform::updater
