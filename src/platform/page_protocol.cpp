/*
 * Implements the portable half of the page protocol as free functions with no shared state.
 * serve_asset turns a requested path into a response from the embedded asset table, and
 * parse_page_message reads one JSON call from a page into a command name and a payload. origin_of,
 * page_url, navigation_allowed and is_external_link decide which URLs are the app's own and which
 * may go to the opener. navigation_allowed builds on origin_of, and page_url uses the same app
 * origin, so both agree on the app's address.
 */
#include "platform/page_protocol.hpp"

#include <algorithm>
#include <cctype>

#include "platform/ascii.hpp"
#include "platform/asset_table.hpp"
#include "platform/operations.hpp"

namespace tessary::platform {

namespace {

// Only the head of s is lower-cased, so prefix must already be lower-case for a match.
bool starts_with_ci(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && ascii_lower(s.substr(0, prefix.size())) == prefix;
}

}  // namespace

AssetResponse serve_asset(std::string_view path, std::string_view csp) {
  const AssetEntry* entry = find_asset(path);
  std::optional<std::string> bytes;
  if (entry) bytes = asset_bytes(*entry);
  // A path missing from the table and an entry whose bytes cannot be had both answer 404.
  if (!bytes) return AssetResponse{404, "text/plain", "Not Found", std::nullopt};
  AssetResponse r{200, std::string(content_type_for(path)), std::move(*bytes), std::nullopt};
  // Only an exact text/html type gets the policy; scripts, styles and images go without it.
  if (r.content_type == "text/html") r.content_security_policy = std::string(csp);
  return r;
}

std::expected<PageMessage, std::string> parse_page_message(std::string_view text) {
  auto msg = InvokeJson::parse(text, nullptr, /*allow_exceptions=*/false);
  if (msg.is_discarded() || !msg.is_object()) return std::unexpected("invalid message: not a JSON object");
  auto cmd = msg.find("cmd");
  if (cmd == msg.end() || !cmd->is_string()) return std::unexpected("invalid message: missing command name");
  PageMessage out{cmd->get<std::string>(), InvokeJson::object()};
  // bytes: true wins over args; with neither, or with args null, the payload stays an empty
  // object.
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
  std::string url(app_origin);
  url += '/';
  url += page;
  return url;
}

bool navigation_allowed(std::string_view url) {
  if (url == "about:blank" || url == "about:srcdoc") return true;
  if (origin_of(url) != app_origin) return false;
  // The origin must be followed by the path, not by more authority text.
  auto rest = url.substr(app_origin.size());
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

bool is_external_link(std::string_view url) {
  return starts_with_ci(url, "http://") || starts_with_ci(url, "https://") || starts_with_ci(url, "mailto:") ||
         starts_with_ci(url, "tel:");
}

}  // namespace tessary::platform
