/*
 * Pure helpers for the page protocol of the Linux layer. They serve packaged assets with a content
 * type and a page policy, and turn a posted JSON text into a command name and a payload. They also
 * decide which URLs stay inside the app origin and which open outside it, and locate the app's
 * data and cache folders. The functions keep no state of their own, apart from what they read from
 * the environment. navigation_allowed builds on origin_of, and the two folder functions build on
 * xdg_dir and home_dir.
 */
#include "page_protocol.hpp"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "platform/asset_table.hpp"
#include "platform/gtk/ascii.hpp"
#include "platform/operations.hpp"

namespace tessary::platform::gtk {

namespace {

// Only `s` is lowercased, so `prefix` must already be lowercase, as the literals passed below are.
bool starts_with_ci(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && ascii_lower(s.substr(0, prefix.size())) == prefix;
}

// HOME wins when it is set and non-empty, then the password entry of the real user, and "/" when
// both fail.
std::string home_dir() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

std::string xdg_dir(const char* var, std::string_view fallback, std::string_view bundle_id) {
  const char* v = std::getenv(var);
  // A relative or empty XDG variable is ignored. With XDG_DATA_HOME unset and HOME=/home/u, bundle
  // "app.id" gets /home/u/.local/share/app.id.
  std::string base = (v && v[0] == '/') ? std::string(v) : home_dir() + "/" + std::string(fallback);
  return base + "/" + std::string(bundle_id);
}

}  // namespace

AssetResponse serve_asset(std::string_view path, std::string_view csp) {
  const AssetEntry* entry = find_asset(path);
  std::optional<std::string> bytes;
  if (entry) bytes = asset_bytes(*entry);
  // An unknown path and an entry whose bytes cannot be produced both answer 404.
  if (!bytes) return AssetResponse{404, "text/plain", "Not Found", std::nullopt};
  AssetResponse r{200, std::string(content_type_for(path)), std::move(*bytes), std::nullopt};
  // The policy is attached only to responses typed exactly text/html, not to scripts, styles or
  // other assets.
  if (r.content_type == "text/html") r.content_security_policy = std::string(csp);
  return r;
}

std::expected<PageMessage, std::string> parse_page_message(std::string_view text) {
  // The non-throwing parse gives a discarded value for malformed text instead of an exception.
  auto msg = InvokeJson::parse(text, nullptr, /*allow_exceptions=*/false);
  if (msg.is_discarded() || !msg.is_object()) return std::unexpected("invalid message: not a JSON object");
  auto cmd = msg.find("cmd");
  if (cmd == msg.end() || !cmd->is_string()) return std::unexpected("invalid message: missing command name");
  PageMessage out{cmd->get<std::string>(), InvokeJson::object()};
  // "bytes": true takes precedence over any "args". A missing or null "args" keeps the empty
  // object, so {"cmd":"x"} parses to command x with {}.
  if (auto bytes = msg.find("bytes"); bytes != msg.end() && *bytes == true) {
    out.payload = BytesPayload{};
  } else if (auto args = msg.find("args"); args != msg.end() && !args->is_null()) {
    if (!args->is_object()) return std::unexpected("invalid message: args must be an object");
    out.payload = std::move(*args);
  }
  return out;
}

std::string origin_of(std::string_view url) {
  auto colon = url.find("://");
  // A URL with no "://", or one that starts with it, gets the opaque origin "null".
  if (colon == std::string_view::npos || colon == 0) return "null";
  std::string scheme = ascii_lower(url.substr(0, colon));
  if (!std::all_of(scheme.begin(), scheme.end(),
                   [](unsigned char c) { return std::isalnum(c) || c == '+' || c == '-' || c == '.'; }))
    return "null";
  auto rest = url.substr(colon + 3);
  auto end = rest.find_first_of("/?#");
  auto authority = rest.substr(0, end);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  if (authority.empty()) return "null";
  return scheme + "://" + ascii_lower(authority);
}

std::string page_url(std::string_view page) {
  // A page "index.html" becomes app_origin followed by "/index.html".
  std::string url(app_origin);
  url += '/';
  url += page;
  return url;
}

bool navigation_allowed(std::string_view url) {
  // The two blank documents a frame may load pass regardless of origin.
  if (url == "about:blank" || url == "about:srcdoc") return true;
  // origin_of lowercases the scheme and host before the comparison.
  if (origin_of(url) != app_origin) return false;
  // The origin must be followed by the path, not by more authority text.
  auto rest = url.substr(app_origin.size());
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

bool is_external_link(std::string_view url) {
  return starts_with_ci(url, "http://") || starts_with_ci(url, "https://") || starts_with_ci(url, "mailto:") ||
         starts_with_ci(url, "tel:");
}

std::string app_data_dir(std::string_view bundle_id) { return xdg_dir("XDG_DATA_HOME", ".local/share", bundle_id); }
std::string app_cache_dir(std::string_view bundle_id) { return xdg_dir("XDG_CACHE_HOME", ".cache", bundle_id); }

}  // namespace tessary::platform::gtk
