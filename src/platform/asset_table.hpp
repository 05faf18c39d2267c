#pragma once
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tessary::platform {

// One file of the built front end, stored brotli-compressed in the executable.
struct AssetEntry {
  std::string_view path;      // absolute path at the page's origin, "/index.html"
  const unsigned char* data;  // compressed bytes
  std::size_t compressed_size;
  std::size_t size;  // size once decompressed
};

// REQUIRES: nothing. Returns the entry for exactly this path, or nullptr.
// One hash and one comparison; no allocation.
const AssetEntry* find_asset(std::string_view path) noexcept;
std::span<const AssetEntry> all_assets() noexcept;

// Decompresses an entry; nullopt only if the stored bytes are damaged.
std::optional<std::string> asset_bytes(const AssetEntry& entry);

// Content type for a path, from its extension ("text/html", "application/javascript", ...).
std::string_view content_type_for(std::string_view path) noexcept;

}  // namespace tessary::platform
