#pragma once
// The layer's side of the page protocol, in portable C++ (the Linux body's asset
// scheme and page bridge are built on it): what the asset scheme answers for a
// path, how a message from the page is read, and which URLs belong to the
// application's own origin.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/app_config.hpp"
#include "platform/invoke.hpp"

namespace tessary::platform {

struct AssetResponse {
  int status = 200;  // 200, or 404 for a path that is not in the table
  std::string content_type;
  std::string body;
  std::optional<std::string> content_security_policy;  // HTML responses only
};

// Answers a request of the app's origin from the embedded asset table. `path` is the
// URL path exactly as requested ("/index.html"); query and fragment are not part of it.
AssetResponse serve_asset(std::string_view path, std::string_view csp);

// One call from the page: {"cmd": name, "args": {...}} or {"cmd": name, "bytes": true}.
struct PageMessage {
  std::string cmd;
  Payload payload;
};
// A message that is not such an object answers with a clear error text.
std::expected<PageMessage, std::string> parse_page_message(std::string_view text);

// "scheme://host[:port]" of an absolute URL, lower-cased scheme and host; "null" when
// the URL has none (about:, data:, blob: without an inner origin, unparsable text).
std::string origin_of(std::string_view url);

// The address at which a window shows `page` ("index.html#cowork-stop").
std::string page_url(std::string_view page);

// What the web views may navigate to: the app's origin; about:blank and
// about:srcdoc (frames of inline HTML). Anything else leaves the app.
bool navigation_allowed(std::string_view url);

// What a link click that would leave the app may hand to the opener.
bool is_external_link(std::string_view url);

}  // namespace tessary::platform
