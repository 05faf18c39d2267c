/*
 * Finds and fetches signed updates through an injected Fetcher, so tests can replace the network.
 * check_for_update first validates the public key and the running version, then tries the manifest
 * endpoints in order. The first manifest that downloads and parses decides the answer: no update,
 * a missing platform build, or an AvailableUpdate. download_update fetches the archive that update
 * names and returns its bytes only after the minisign signature verifies.
 */
#include "updater.hpp"

#include <algorithm>

#include "manifest.hpp"
#include "minisign.hpp"
#include "version.hpp"

namespace tessary::platform::updater {
namespace {
// A manifest is a few hundred bytes; anything near this is not one.
constexpr std::size_t kManifestLimit = 1 << 20;
}  // namespace

Fetcher https_fetcher(FetchOptions options) {
  // The options are copied into the closure, and each call uses the smaller of their limit and the
  // caller's. With 100 MiB configured, a manifest fetch is capped at kManifestLimit, 1 MiB.
  return [options = std::move(options)](const std::string& url, std::size_t max_bytes) {
    auto o = options;
    o.max_bytes = std::min(o.max_bytes, max_bytes);
    return https_get(url, o);
  };
}

std::expected<std::optional<AvailableUpdate>, std::string> check_for_update(const UpdaterSettings& settings,
                                                                            const Fetcher& fetch) {
  // An update that could never be verified is not offered.
  if (auto key = parse_public_key(settings.pubkey); !key) return std::unexpected(key.error());
  auto current = parse_version(settings.current_version);
  if (!current) return std::unexpected(current.error());
  if (settings.endpoints.empty()) return std::unexpected("no update endpoint is configured");

  std::string last_error;
  for (const auto& endpoint : settings.endpoints) {
    auto body = fetch(endpoint, kManifestLimit);
    if (!body) {
      last_error = body.error();
      continue;
    }
    auto manifest = parse_manifest(*body);
    if (!manifest) {
      last_error = manifest.error();
      continue;
    }
    // A parsed manifest ends the loop even when it is not newer, so later endpoints are never
    // asked.
    if (compare(manifest->parsed_version, *current) <= 0) return std::optional<AvailableUpdate>{};
    auto release = manifest->platforms.find(kPlatformTarget);
    if (release == manifest->platforms.end()) {
      return std::unexpected("release " + manifest->version + " has no build for " + std::string(kPlatformTarget));
    }
    return std::optional<AvailableUpdate>{AvailableUpdate{manifest->version, settings.current_version,
                                                          manifest->pub_date, manifest->notes, release->second.url,
                                                          release->second.signature}};
  }
  // Reached only when every endpoint failed, and the message is the last endpoint's.
  return std::unexpected(last_error);
}

std::expected<std::string, std::string> download_update(const UpdaterSettings& settings, const AvailableUpdate& update,
                                                        const Fetcher& fetch) {
  auto key = parse_public_key(settings.pubkey);
  if (!key) return std::unexpected(key.error());
  auto archive = fetch(update.url, settings.fetch.max_bytes);
  if (!archive) return std::unexpected(archive.error());
  // The trusted comment in the verified result is discarded; only success matters here.
  if (auto verified = verify_signature(*key, update.signature, *archive); !verified) {
    return std::unexpected(verified.error());
  }
  return std::move(*archive);
}

}  // namespace tessary::platform::updater
