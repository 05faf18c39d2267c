/*
 * Rebuilds an embedded asset's bytes by brotli-decompressing into a buffer of its recorded size,
 * and picks a content type from a path's last extension, defaulting to a generic binary type.
 */
#include "asset_table.hpp"

#include <brotli/decode.h>

#include <array>
#include <utility>

namespace tessary::platform {

std::optional<std::string> asset_bytes(const AssetEntry& entry) {
  std::string out(entry.size, '\0');
  size_t size = out.size();
  auto rc = BrotliDecoderDecompress(entry.compressed_size, entry.data, &size, reinterpret_cast<uint8_t*>(out.data()));
  // A decoded size other than the recorded one also means damage, so truncated data yields
  // nullopt, not a zero-padded string.
  if (rc != BROTLI_DECODER_RESULT_SUCCESS || size != entry.size) return std::nullopt;
  return out;
}

std::string_view content_type_for(std::string_view path) noexcept {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kTypes{{
      {".html", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".wasm", "application/wasm"},
      {".woff2", "font/woff2"},
      {".txt", "text/plain"},
      {".map", "application/json"},
  }};
  auto dot = path.rfind('.');
  auto slash = path.rfind('/');
  // The dot must follow the last slash, so "/v1.2/readme" has no extension; matching is
  // case-sensitive, so ".PNG" gets the default.
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    auto ext = path.substr(dot);
    for (auto [e, type] : kTypes)
      if (e == ext) return type;
  }
  return "application/octet-stream";
}

}  // namespace tessary::platform
