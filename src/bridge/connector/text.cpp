/*
 * Decodes reply bytes as UTF-8, replacing invalid sequences, and collects bodies in bounded
 * memory. append keeps at most limit plus four bytes but counts every byte. text decodes the kept
 * bytes and cuts them on a character boundary.
 */
#include "text.hpp"

namespace tessary::bridge::connector {

std::string utf8_lossy(std::string_view in) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(in.size());
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(in[k]); };
  std::size_t i = 0;
  while (i < in.size()) {
    const unsigned char c = byte(i);
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
    if (c < 0x80) {
      len = 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;  // overlong
      if (c == 0xED) hi = 0x9F;  // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;  // overlong
      if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
    }
    if (len == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    std::size_t k = 1;
    // On a bad or missing continuation byte, the valid prefix is consumed with one replacement.
    // For example, E0 80 yields two replacements: 80 is below the A0 bound, and it is then read
    // again as a lone byte.
    for (; k < len && i + k < in.size(); ++k) {
      const unsigned char b = byte(i + k);
      if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) break;
    }
    if (k == len)
      out.append(in.substr(i, len));
    else
      out += kReplacement;
    i += k;
  }
  return out;
}

void BoundedBody::append(std::string_view chunk) {
  total_ += chunk.size();
  // With limit 10, at most 14 bytes are kept; later chunks only add to total_.
  const std::size_t room = limit_ + 4 > kept_.size() ? limit_ + 4 - kept_.size() : 0;
  kept_.append(chunk.substr(0, room));
}

std::string BoundedBody::text(std::string_view marker) const {
  std::string text = utf8_lossy(kept_);
  // The text is returned whole only when it fits and no byte was dropped.
  if (text.size() <= limit_ && total_ == kept_.size()) return text;
  std::size_t cut = limit_;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  text += marker;
  return text;
}

}  // namespace tessary::bridge::connector
