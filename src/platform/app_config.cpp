/*
 * Renders the directive list as header text. For example, "default-src 'self'" and "img-src data:"
 * give "default-src 'self'; img-src data:".
 */
#include "app_config.hpp"

namespace tessary::platform {

std::string ContentSecurityPolicy::to_string() const {
  std::string out;
  for (const auto& d : directives) {
    if (!out.empty()) out += "; ";
    out += d.name;
    for (const auto& s : d.sources) {
      out += ' ';
      out += s;
    }
  }
  return out;
}

}  // namespace tessary::platform
