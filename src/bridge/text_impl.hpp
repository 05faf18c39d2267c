#pragma once
// Template bodies of Utf8Decoder (included by text.hpp).
#include <cstring>

namespace tessary::bridge::text {

template <typename Sink>
void Utf8Decoder::feed(std::string_view bytes, Sink&& sink) {
  auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t n = bytes.size();
  if (npending_ > 0) {
    // Finish the character begun in the last chunk with at most three more bytes;
    // whatever the joined bytes decode to, decoding goes on in this chunk after them.
    unsigned char joined[7];
    std::memcpy(joined, pending_, npending_);
    std::size_t extra = n < 3 ? n : 3;
    std::memcpy(joined + npending_, p, extra);
    std::size_t had = npending_;
    npending_ = 0;
    std::size_t used = decode(joined, had + extra, false, sink);
    if (used < had + extra) {
      if (extra == n) {  // the chunk ended inside the sequence: keep waiting
        npending_ = had + extra - used;
        std::memcpy(pending_, joined + used, npending_);
        return;
      }
      // An unfinished sequence that starts inside this chunk: decode it from here.
    }
    std::size_t skip = used - had;
    p += skip;
    n -= skip;
  }
  std::size_t used = decode(p, n, false, sink);
  npending_ = n - used;
  std::memcpy(pending_, p + used, npending_);
}

template <typename Sink>
void Utf8Decoder::finish(Sink&& sink) {
  if (npending_ > 0) {
    decode(pending_, npending_, true, sink);
    npending_ = 0;
  }
}

template <typename Sink>
std::size_t Utf8Decoder::decode(const unsigned char* p, std::size_t n, bool final, Sink& sink) {
  std::size_t i = 0, run = 0;
  auto flush = [&](std::size_t end) {
    if (end > run) sink(std::string_view(reinterpret_cast<const char*>(p + run), end - run));
  };
  while (i < n) {
    // Runs of ASCII go eight bytes at a time.
    while (i + 8 <= n) {
      std::uint64_t word;
      std::memcpy(&word, p + i, 8);
      if (word & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= n) break;
    unsigned char b = p[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      if (b == 0xE0)
        lo = 0xA0;  // no overlong forms
      else if (b == 0xED)
        hi = 0x9F;  // no surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      if (b == 0xF0)
        lo = 0x90;
      else if (b == 0xF4)
        hi = 0x8F;  // nothing above U+10FFFF
    }
    std::size_t bad = 1;  // bytes of the maximal invalid subpart
    if (len > 0) {
      std::size_t k = 1;
      for (; k < len && i + k < n; ++k) {
        unsigned char c = p[i + k];
        if (c < (k == 1 ? lo : 0x80) || c > (k == 1 ? hi : 0xBF)) break;
      }
      if (k == len) {
        i += len;
        continue;
      }
      if (i + k >= n && !final) {  // valid so far, cut off by the end of the chunk
        flush(i);
        return i;
      }
      bad = k;
    }
    flush(i);
    sink(REPLACEMENT);
    replaced_ = true;
    i += bad;
    run = i;
  }
  flush(n);
  return n;
}

}  // namespace tessary::bridge::text
