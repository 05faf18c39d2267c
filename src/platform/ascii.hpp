#pragma once
// ASCII case folding, for the case-insensitive names of protocols and of the layer
// (URL schemes and hosts, HTTP header names and methods, key and modifier names).
// Only 'A'..'Z' change; every other byte, UTF-8 included, passes unchanged, and no
// locale is consulted.
#include <algorithm>
#include <string>
#include <string_view>

namespace tessary::platform {

inline constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string ascii_lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](char c) { return ascii_lower(c); });
  return out;
}

// Whether `a` and `b` are equal but for ASCII case.
inline constexpr bool ascii_iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

}  // namespace tessary::platform
