/*
 * Performs one HTTPS GET with libcurl into memory under a byte cap, and names the test authority a
 * test build may trust. Each call builds its own easy handle; write_body appends into a Sink until
 * the cap would be passed, then aborts the transfer. The outcome is judged in order: oversize
 * first, then the transport error, then the HTTP status.
 */
#include "fetch.hpp"

#include <curl/curl.h>
#include <tessary/settings.hpp>

#include <cstdlib>
#include <memory>
#include <mutex>

namespace tessary::platform::updater {
namespace {

// Collects the body for one request; too_large records that the cap stopped it.
struct Sink {
  std::string body;
  std::size_t limit;
  bool too_large = false;
};

size_t write_body(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  std::size_t n = size * count;
  // With the default 1 GiB cap, a body already 10 bytes short of it plus a 20-byte chunk is
  // refused rather than stored in part.
  if (sink->body.size() + n > sink->limit) {
    sink->too_large = true;
    return 0;  // aborts the transfer
  }
  sink->body.append(data, n);
  return n;
}

}  // namespace

std::expected<std::string, std::string> https_get(const std::string& url, const FetchOptions& options) {
  static std::once_flag once;
  // Global libcurl setup runs at most once per process, even when several threads start requests
  // at once.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return std::unexpected("could not start an HTTP request");
  Sink sink{{}, options.max_bytes};
  char error[CURL_ERROR_SIZE] = {};
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
  // Keeps libcurl from using signals for its timeouts, which matters when requests run on worker
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 30L);
  // A stalled feed must not hold the check forever: under 1 byte/s for 60 s ends it.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, 60L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (options.ca_file) {
    curl_easy_setopt(h, CURLOPT_CAINFO, options.ca_file->c_str());
    // Clearing the folder path leaves the one file as the only trusted authority.
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  }
  curl_easy_setopt(h, CURLOPT_USERAGENT, "Tessary updater");
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);

  CURLcode rc = curl_easy_perform(h);
  // Returning 0 from write_body makes curl report a write error, so the size check comes first to
  // give the real cause.
  if (sink.too_large) return std::unexpected("the download from " + url + " is too large");
  if (rc != CURLE_OK) {
    return std::unexpected("request to " + url + " failed: " + (error[0] ? error : curl_easy_strerror(rc)));
  }
  long status = 0;
  // This is the status of the final response after any redirects.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) {
    return std::unexpected(url + " answered HTTP " + std::to_string(status));
  }
  return std::move(sink.body);
}

std::optional<std::string> updater_test_authority() {
  // Outside a test build the environment is never read; an empty variable is ignored too.
  if constexpr (settings::test_seams) {
    if (const char* path = std::getenv("TESSARY_TEST_UPDATE_CA"); path && *path) return std::string(path);
  }
  return std::nullopt;
}

}  // namespace tessary::platform::updater
