/*
 * Parses the update feed's release manifest into a ReleaseManifest, refusing any document that
 * fails a check with a message naming the problem. optional_string reads a string field where
 * absent and null mean the same; parse_manifest applies it to the top-level fields and to every
 * platform entry in turn, and the first failure ends parsing.
 */
#include "manifest.hpp"

#include <nlohmann/json.hpp>

namespace tessary::platform::updater {
namespace {

using json = nlohmann::json;

// Absent and null both give nothing; any other non-string value is an error naming the key.
std::expected<std::optional<std::string>, std::string> optional_string(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return std::unexpected(std::string("manifest field \"") + key + "\" is not a string");
  return std::optional<std::string>{it->get<std::string>()};
}

}  // namespace

std::expected<ReleaseManifest, std::string> parse_manifest(std::string_view text) {
  // Parsing does not throw: malformed text yields a discarded value, checked next.
  json doc = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return std::unexpected("the release manifest is not valid JSON");
  if (!doc.is_object()) return std::unexpected("the release manifest is not a JSON object");

  ReleaseManifest m;
  auto version = optional_string(doc, "version");
  if (!version) return std::unexpected(version.error());
  // A null version is refused just like an absent one.
  if (!*version) return std::unexpected("the release manifest has no version");
  auto parsed = parse_version(**version);
  if (!parsed) return std::unexpected(parsed.error());
  // The text is kept as written alongside its parsed form.
  m.version = **version;
  m.parsed_version = std::move(*parsed);

  auto notes = optional_string(doc, "notes");
  if (!notes) return std::unexpected(notes.error());
  // Missing notes become an empty string, whereas a missing pub_date stays empty-optional.
  m.notes = notes->value_or("");
  auto date = optional_string(doc, "pub_date");
  if (!date) return std::unexpected(date.error());
  m.pub_date = *date;

  auto platforms = doc.find("platforms");
  if (platforms == doc.end() || !platforms->is_object()) {
    return std::unexpected("the release manifest has no platforms table");
  }
  // Every platform entry is checked and kept, not only kPlatformTarget.
  for (const auto& [target, entry] : platforms->items()) {
    if (!entry.is_object()) return std::unexpected("platform entry \"" + target + "\" is not an object");
    auto url = optional_string(entry, "url");
    auto signature = optional_string(entry, "signature");
    // A missing, null or non-string url or signature all give this one message, in place of
    // optional_string's own.
    if (!url || !signature || !*url || !*signature) {
      return std::unexpected("platform entry \"" + target + "\" needs string fields url and signature");
    }
    m.platforms.emplace(target, PlatformRelease{**url, **signature});
  }
  return m;
}

}  // namespace tessary::platform::updater
