#pragma once
// HTTPS downloads for the updater (libcurl). Only https is spoken, on the first
// request and on every redirect; the server is checked against the system's roots,
// or against one test authority in a test build.
#include <cstddef>
#include <expected>
#include <optional>
#include <string>

namespace tessary::platform::updater {

struct FetchOptions {
  // A PEM file of the only authority to trust instead of the system's roots. Only a
  // test build fills it in (updater_test_authority()).
  std::optional<std::string> ca_file;
  // A body larger than this is refused.
  std::size_t max_bytes = std::size_t(1) << 30;
};

// GETs `url`; a status outside 200..299 is an error.
std::expected<std::string, std::string> https_get(const std::string& url, const FetchOptions& options);

// The test authority named by TESSARY_TEST_UPDATE_CA, in a test build only; any
// other build always trusts the system's roots alone.
std::optional<std::string> updater_test_authority();

}  // namespace tessary::platform::updater
