/*
 * Turns decoded output into reply text. decode_lossy runs Utf8Decoder's feed and then finish into
 * one string. The code-point helpers walk text that is already valid UTF-8. prefix_on_boundary is
 * the one cut used both by TextCapture::append and by cut_reply. TextCapture keeps its state
 * across appends (kept prefix, byte total, blank flag, needle hits and a tail window), so its
 * results hold for the whole stream, not for a single chunk.
 */
#include "bridge/text.hpp"

#include <algorithm>

namespace tessary::bridge::text {
namespace {

// Reads the code point at text[i] and advances i. REQUIRES: valid UTF-8.
char32_t next_code_point(std::string_view text, std::size_t& i) {
  auto b = static_cast<unsigned char>(text[i]);
  // The lead byte alone gives the length. For "é" (C3 A9): len is 2 and cp starts at 0x03, then
  // becomes (0x03 << 6) | 0x29 = 0xE9.
  std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  i += len;
  return cp;
}

// The characters with the Unicode property White_Space.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

std::string decode_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  // finish must follow feed: a sequence still unfinished at the end becomes one U+FFFD. For
  // example, "a\xC3" gives "a" and then U+FFFD.
  Utf8Decoder decoder;
  auto sink = [&](std::string_view piece) { out.append(piece); };
  decoder.feed(bytes, sink);
  decoder.finish(sink);
  return out;
}

bool is_blank(std::string_view text) {
  // The empty text never enters the loop, so it counts as blank.
  for (std::size_t i = 0; i < text.size();) {
    if (!is_white_space(next_code_point(text, i))) return false;
  }
  return true;
}

std::string_view trim(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t next = begin;
    if (!is_white_space(next_code_point(text, next))) break;
    begin = next;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // To step back one character, walk over 10xxxxxx continuation bytes to the lead byte. The
    // bound at begin stops the walk at the front trim. For " x" followed by U+3000 (E3 80 80), end
    // moves from 5 to 2, and the result is "x".
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t at = start;
    if (!is_white_space(next_code_point(text, at))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::size_t count_code_points(std::string_view text) {
  // Counts every byte that is not a continuation byte, so each code point is counted once, by its
  // lead byte.
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

std::string_view prefix_on_boundary(std::string_view text, std::size_t max) {
  if (text.size() <= max) return text;
  std::size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

TextCapture::TextCapture(std::size_t keep, std::vector<std::string> needles)
    : keep_(keep), needles_(std::move(needles)), found_(needles_.size(), false) {
  // A needle split between two appends has at most size-1 bytes in the earlier one, so the tail
  // holds the longest needle minus one. With "error" and "ok", that is 4.
  for (const auto& n : needles_) tail_keep_ = std::max(tail_keep_, n.empty() ? 0 : n.size() - 1);
}

void TextCapture::append(std::string_view text) {
  // Counts every byte, kept or not, so whole() can tell whether the capture was cut.
  size_ += text.size();
  // After any cut, closed_ keeps later text out even if it would fit, since it would not follow on
  // from the kept text. Example: with keep 5, "abc" then "def" keeps "abcde" and closes.
  if (!closed_ && kept_.size() < keep_) {
    std::string_view take = prefix_on_boundary(text, keep_ - kept_.size());
    kept_.append(take);
    closed_ = take.size() < text.size();
  } else if (!text.empty()) {
    closed_ = true;
  }
  // Once false, blank_ stays false. Each chunk is tested alone, which is why appends must hold
  // whole characters.
  if (blank_) blank_ = is_blank(text);
  if (tail_keep_ > 0 && !contains_all_()) {
    // joined covers a needle that spans the boundary. With tail "err" and text "or x", joined is
    // "erroror x" and "error" is found.
    std::string joined = tail_ + std::string(text.substr(0, tail_keep_));
    for (std::size_t k = 0; k < needles_.size(); ++k) {
      if (found_[k]) continue;
      // The search over text itself finds needles that lie wholly inside this append.
      found_[k] = joined.find(needles_[k]) != std::string::npos || text.find(needles_[k]) != std::string_view::npos;
    }
    // Keeps only the last tail_keep_ bytes of the stream, even across appends shorter than that.
    if (text.size() >= tail_keep_) {
      tail_.assign(text.substr(text.size() - tail_keep_));
    } else {
      tail_.append(text);
      if (tail_.size() > tail_keep_) tail_.erase(0, tail_.size() - tail_keep_);
    }
  }
}

bool TextCapture::contains_any() const { return std::find(found_.begin(), found_.end(), true) != found_.end(); }

bool TextCapture::contains_all_() const { return std::find(found_.begin(), found_.end(), false) == found_.end(); }

std::string cut_reply(std::span<const Piece> pieces, std::size_t limit, std::string_view marker) {
  std::uint64_t total = 0;
  // The total uses full sizes, not kept sizes, so a piece that was captured in part still pushes
  // the reply over the limit.
  for (const auto& p : pieces) total += p.size;
  std::string out;
  if (total <= limit) {
    // Under the limit, every piece was kept whole, so a plain join is exact.
    for (const auto& p : pieces) out.append(p.kept);
    return out;
  }
  std::size_t budget = limit;
  for (const auto& p : pieces) {
    // Example: limit 10, with two pieces of 6 bytes. The first is taken whole and the budget drops
    // to 4. The second gives "ghij", is cut, and the loop stops; the marker follows.
    std::string_view take = prefix_on_boundary(p.kept, budget);
    out.append(take);
    budget -= take.size();
    // Past a cut, whether ours or the capture's, nothing more fits before the limit.
    if (take.size() < p.size) break;
  }
  out.append(marker);
  return out;
}

}  // namespace tessary::bridge::text

namespace tessary::bridge {

std::string truncate_output(std::string_view text) {
  text::Piece piece = text::whole(text);
  // A single whole piece with the default 40000 limit and the default marker.
  return text::cut_reply({&piece, 1});
}

}  // namespace tessary::bridge
