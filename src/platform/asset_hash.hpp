#pragma once
#include <cstdint>
#include <string_view>

namespace tessary::platform {

// Seeded FNV-1a over the path; the asset embedder searches for the seed that makes
// it perfect over the built files.
constexpr uint64_t asset_hash(uint64_t seed, std::string_view path) noexcept {
  uint64_t h = 14695981039346656037ull ^ (seed * 0x9E3779B97F4A7C15ull);
  for (unsigned char c : path) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h ^ (h >> 29);
}

}  // namespace tessary::platform
