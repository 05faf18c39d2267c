#pragma once
// Turning outside bytes (process output, files, HTTP bodies) into reply text, for
// the commands and the connector alike: lossy UTF-8 decoding that can be fed in
// chunks, a capture that keeps only what a reply can use, the blank test, and the
// cut of a long reply (40000 bytes and "[...output troncato...]" unless told).
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessary::bridge::text {

inline constexpr std::size_t OUTPUT_LIMIT = 40000;
inline constexpr std::string_view CUT_MARKER = "\n[...output troncato...]";
inline constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";  // U+FFFD

// Decodes UTF-8 that arrives in chunks. Every maximal invalid subpart becomes one
// U+FFFD (the substitution practice of the Unicode standard), valid text passes as
// it is, and a character split between two chunks is joined. The sink receives
// valid UTF-8 that always ends on a character boundary.
class Utf8Decoder {
 public:
  template <typename Sink>
  void feed(std::string_view bytes, Sink&& sink);
  // End of input: an unfinished sequence left over becomes one U+FFFD.
  template <typename Sink>
  void finish(Sink&& sink);
  // Whether any replacement was made so far (a strict reader refuses then).
  bool replaced() const { return replaced_; }

 private:
  template <typename Sink>
  std::size_t decode(const unsigned char* p, std::size_t n, bool final, Sink& sink);

  unsigned char pending_[4] = {};
  std::size_t npending_ = 0;
  bool replaced_ = false;
};

// Whole-text lossy decoding.
std::string decode_lossy(std::string_view bytes);

// Whether every character is Unicode White_Space (the empty text is blank).
// REQUIRES: valid UTF-8.
bool is_blank(std::string_view text);

// The text without the White_Space characters at both ends. REQUIRES: valid UTF-8.
std::string_view trim(std::string_view text);

// Number of Unicode code points. REQUIRES: valid UTF-8.
std::size_t count_code_points(std::string_view text);

// The longest prefix of at most `max` bytes that ends on a character boundary.
std::string_view prefix_on_boundary(std::string_view text, std::size_t max);

// Keeps what a reply can need of one output stream fed as decoded text: its first
// `keep` bytes (cut on a character boundary), its total size, whether it is blank,
// and whether each of a few needles occurs anywhere in it.
class TextCapture {
 public:
  static constexpr std::size_t UNBOUNDED = std::numeric_limits<std::size_t>::max();
  explicit TextCapture(std::size_t keep = OUTPUT_LIMIT, std::vector<std::string> needles = {});

  void append(std::string_view text);  // REQUIRES: whole characters of valid UTF-8

  const std::string& kept() const { return kept_; }
  std::uint64_t size() const { return size_; }
  bool whole() const { return size_ == kept_.size(); }
  bool blank() const { return blank_; }
  bool contains(std::size_t needle) const { return found_.at(needle); }
  bool contains_any() const;

 private:
  bool contains_all_() const;

  std::size_t keep_;
  std::string kept_;
  bool closed_ = false;  // a cut was made: later text would not follow on
  std::uint64_t size_ = 0;
  bool blank_ = true;
  std::vector<std::string> needles_;
  std::vector<bool> found_;
  std::string tail_;  // the last bytes seen, so a needle split between appends is found
  std::size_t tail_keep_ = 0;
};

// One part of a reply: the text kept of it and its full size. A part whose size is
// over its kept text was captured in part; its kept text then reaches at least to
// within one character of the limit the reply is cut at.
struct Piece {
  std::string_view kept;
  std::uint64_t size;
};
inline Piece whole(std::string_view text) { return {text, text.size()}; }
inline Piece captured(const TextCapture& c) { return {c.kept(), c.size()}; }

// The reply made of `pieces` one after another. Over `limit` bytes in all, it is
// cut to at most `limit` bytes (on a character boundary) followed by `marker`;
// with the defaults, as `truncate_output` cuts.
std::string cut_reply(std::span<const Piece> pieces, std::size_t limit = OUTPUT_LIMIT,
                      std::string_view marker = CUT_MARKER);

}  // namespace tessary::bridge::text

namespace tessary::bridge {

// A text over 40000 bytes becomes its first 40000 bytes (backed off to a character
// boundary, so at most 40000) followed by "\n[...output troncato...]".
std::string truncate_output(std::string_view text);

}  // namespace tessary::bridge

#include "bridge/text_impl.hpp"
