#pragma once
// Joining message texts (GCC 12 has no <format>): cat("port ", 8790, " in use").

#include <concepts>
#include <string>
#include <string_view>

namespace tessary::server_common {

template <typename... Parts>
std::string cat(const Parts&... parts) {
  std::string out;
  auto add = [&out](const auto& part) {
    if constexpr (std::integral<std::decay_t<decltype(part)>>)
      out += std::to_string(part);
    else
      out += std::string_view(part);
  };
  (add(parts), ...);
  return out;
}

}  // namespace tessary::server_common
