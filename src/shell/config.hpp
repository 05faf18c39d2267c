#pragma once
#include <string>
#include <string_view>

#include "platform/app_config.hpp"

namespace tessary::shell {

// The compiled-in configuration: product, package record, the main window, the
// page's security policy (from the settings), the updater settings, the icon and the
// capability sets. Built once at start-up; the caller owns it.
platform::AppConfig build_app_config();

// The page's content security policy, from the build's settings.
platform::ContentSecurityPolicy build_csp();

// "scheme://host[:port]" of an absolute URL: the form in which a policy names a host.
std::string url_origin(std::string_view url);

}  // namespace tessary::shell
