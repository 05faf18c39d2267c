#pragma once
#include <algorithm>
#include <string>
#include <string_view>

namespace tessary::platform::gtk {

// ASCII lower case, for the case-insensitive names the layer reads (URL schemes and
// hosts, key and modifier names); other bytes pass unchanged.
inline std::string ascii_lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
  });
  return out;
}

}  // namespace tessary::platform::gtk
