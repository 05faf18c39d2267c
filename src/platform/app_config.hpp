#pragma once
// The configuration record the layer builds an application from. Subsystem 1
// fills it in (build_app_config); the layer only reads it.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tessary::platform {

struct WindowSpec {
  std::string label;
  std::string page = "index.html";  // page of the embedded assets, with an optional "#hash"
  std::string title;
  double width = 800, height = 600;  // inner size, logical points
  std::optional<double> min_width, min_height;
  std::optional<double> x, y;  // position in logical points of the main display
  bool centered = false;
  bool resizable = true;
  bool decorations = true;
  bool transparent = false;
  bool always_on_top = false;
  bool visible = true;
  bool focused = true;
  bool create_at_start = true;
  // false: the window manager's close request (its close button, Alt+F4) only
  // hides the window; the window itself lives on until the process ends.
  bool closable = true;
};

struct PackageInfo {
  std::string product_name;
  std::string version;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct ContentSecurityPolicy {
  struct Directive {
    std::string name;
    std::vector<std::string> sources;
  };
  std::vector<Directive> directives;
  // "name src src; name src" — one space inside, "; " between, no trailing separator.
  std::string to_string() const;
};

struct UpdaterConfig {
  std::vector<std::string> endpoints;
  std::string pubkey;  // base64 of a minisign public-key file
};

// URL patterns ("*" matches any run of characters, "/" included).
struct UrlScope {
  std::vector<std::string> allow;
  std::vector<std::string> deny;
};

// A capability set: which windows it covers and which operations it grants.
struct Capability {
  std::string identifier;
  std::vector<std::string> windows;
  std::vector<std::string> permissions;
  // The opener's URL scope entries that this set brings; they join one global scope.
  UrlScope opener_scope;
};

struct AppConfig {
  PackageInfo package;
  std::string bundle_id;
  std::vector<WindowSpec> windows;
  ContentSecurityPolicy csp;
  std::span<const unsigned char> icon_png;  // the application icon, compiled in; the default window icon
  UpdaterConfig updater;
  std::vector<Capability> capabilities;
  bool automation = false;  // test-only: let WebKit's WebDriver drive the windows
};

}  // namespace tessary::platform
