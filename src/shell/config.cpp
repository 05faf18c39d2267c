/*
 * Assembles the compiled-in application configuration from the build's settings: package record,
 * one main window, security policy, icon, updater endpoint and key, and capability sets. build_csp
 * reduces each allowed service URL to an origin with url_origin, because the policy names hosts
 * rather than full URLs.
 */
#include "config.hpp"

#include <tessary/settings.hpp>

#include <cstdlib>

#include "capabilities.hpp"
#include "icon.hpp"

namespace tessary::shell {

namespace {
constexpr std::string_view kProductName = "Tessary";
constexpr std::string_view kVersion = settings::version;
}  // namespace

std::string url_origin(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return std::string(url);
  auto end = url.find_first_of("/?#", sep + 3);
  return std::string(url.substr(0, end));
}

platform::ContentSecurityPolicy build_csp() {
  namespace s = tessary::settings;
  const std::string maker = "https://*." + std::string(s::maker_domain);
  const std::string hub_files = "https://*." + std::string(s::model_hub_files_domain);
  std::vector<std::string> connect = {"'self'",
                                      url_origin(s::chat_service_url),
                                      maker,
                                      url_origin(s::cloud_base),
                                      url_origin(s::identity_toolkit_base),
                                      url_origin(s::secure_token_base),
                                      url_origin(s::model_hub),
                                      hub_files,
                                      url_origin(s::raw_file_host),
                                      "blob:",
                                      "data:"};
  // A test build also lets the page reach a chat service at the origin named by
  // TESSARY_TEST_CHAT_SERVICE_URL (a benchmark's own service on a free port, beside an
  // application that holds the usual one); any other build ignores the variable.
  if constexpr (s::test_seams) {
    // This check is compiled only when test_seams is set, and an unset or empty variable adds
    // nothing.
    if (const char* url = std::getenv("TESSARY_TEST_CHAT_SERVICE_URL"); url != nullptr && *url != '\0')
      connect.push_back(url_origin(url));
  }
  // Only connect-src lists remote hosts; every other directive allows the page's own origin plus
  // the listed extras.
  return platform::ContentSecurityPolicy{{
      {"default-src", {"'self'"}},
      {"img-src", {"'self'", "data:", "blob:"}},
      {"style-src", {"'self'", "'unsafe-inline'"}},
      {"script-src", {"'self'", "'wasm-unsafe-eval'"}},
      {"connect-src", std::move(connect)},
  }};
}

platform::AppConfig build_app_config() {
  namespace s = tessary::settings;
  platform::AppConfig config;
  config.package = platform::PackageInfo{std::string(kProductName), std::string(kVersion), std::string(s::authors),
                                         "Doravel WORKLOFT — app desktop di co-working Tessary", "doravel-workloft"};
  config.bundle_id = std::string(s::bundle_id);

  platform::WindowSpec main;
  main.label = "main";
  main.page = "index.html";
  main.title = std::string(kProductName);
  main.width = 1160;
  main.height = 760;
  // The window opens at 1160 by 760 and cannot be shrunk below 720 by 480.
  main.min_width = 720;
  main.min_height = 480;
  main.centered = true;
  config.windows.push_back(std::move(main));

  config.csp = build_csp();
  config.icon_png = icon_png();
  // There is a single endpoint, so check_for_update has no fallback manifest source.
  config.updater.endpoints = {std::string(s::update_endpoint)};
  config.updater.pubkey = std::string(s::update_pubkey);
  config.capabilities = compiled_capabilities();
  return config;
}

}  // namespace tessary::shell
