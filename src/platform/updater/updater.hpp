#pragma once
// The update check and download, without threads or windows: the updater plugin
// runs these on a worker and answers the page on the main thread.
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "fetch.hpp"

namespace tessary::platform::updater {

struct UpdaterSettings {
  std::vector<std::string> endpoints;  // release manifest URLs, tried in order
  std::string pubkey;                  // base64 of a minisign public-key file
  std::string current_version;         // the running version, e.g. "0.2.7"
  FetchOptions fetch;
};

// A newer release for this platform.
struct AvailableUpdate {
  std::string version;
  std::string current_version;
  std::optional<std::string> date;
  std::string notes;
  std::string url;
  std::string signature;
};

// GETs a URL with a size limit; https_get in the application, a stub in tests.
using Fetcher = std::function<std::expected<std::string, std::string>(const std::string& url, std::size_t max_bytes)>;
Fetcher https_fetcher(FetchOptions options);

// Reads the release manifest from the first endpoint that serves a valid one.
// nullopt when its version is not newer than the running one; an error when no
// endpoint answers, the public key setting is unusable, or a newer release has no
// build for this platform.
std::expected<std::optional<AvailableUpdate>, std::string> check_for_update(const UpdaterSettings& settings,
                                                                            const Fetcher& fetch);

// Downloads the update's archive and returns it only when its signature verifies
// against the public key; nothing is written anywhere.
std::expected<std::string, std::string> download_update(const UpdaterSettings& settings, const AvailableUpdate& update,
                                                        const Fetcher& fetch);

}  // namespace tessary::platform::updater
