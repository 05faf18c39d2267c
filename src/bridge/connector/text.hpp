#pragma once
// Turning a reply body into the text the agents read: lossy UTF-8, cut at a
// byte limit on a character boundary, with memory bounded by that limit.
#include <cstddef>
#include <string>
#include <string_view>

namespace tessary::bridge::connector {

// Replaces each invalid UTF-8 sequence (its maximal subpart) by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Collects a reply body of any length while keeping only the bytes that can
// reach the text: lossy decoding never shrinks, so `limit` bytes of text come
// from at most `limit` bytes of body, plus three more to decide the sequence
// that straddles the limit.
class BoundedBody {
 public:
  explicit BoundedBody(std::size_t limit) : limit_(limit) {}
  void append(std::string_view chunk);
  // The body as text; when longer than the limit it is cut to at most `limit`
  // bytes (never inside a character) and `marker` is appended.
  std::string text(std::string_view marker) const;
  std::size_t total() const { return total_; }

 private:
  std::size_t limit_;
  std::size_t total_ = 0;
  std::string kept_;
};

}  // namespace tessary::bridge::connector
