// How output bytes become reply text: lossy decoding fed in chunks, the blank
// test, the 40000-byte cut and the AppleScript error mapping.
#include <gtest/gtest.h>

#include <string>

#include "bridge/commands/applescript.hpp"
#include "bridge/text.hpp"

namespace tessary::bridge {
namespace {

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

struct DecodeCase {
  std::string bytes, text;
};

// Each maximal invalid subpart is one U+FFFD; valid text passes unchanged.
const DecodeCase kDecodeCases[] = {
    {"plain ascii", "plain ascii"},
    {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
    {"caf\xE9", "caf" + R},  // Latin-1 é
    {"\xE2\x82"
     "A",
     R + "A"},                            // a three-byte character cut short
    {"\xF0\x9F\x98", R},                  // cut short at the very end
    {"\xC0\xAF", R + R},                  // overlong lead, then a stray continuation
    {"\xED\xA0\x80", R + R + R},          // a surrogate
    {"\xF4\x90\x80\x80", R + R + R + R},  // above U+10FFFF
    {"\xF5\xFF\x80", R + R + R},
    {"a\x80\x80z", "a" + R + R + "z"},
    {"0123456\xE2\x82\xAC"
     "9",
     "0123456\xE2\x82\xAC"
     "9"},  // crosses the 8-byte fast path
};

TEST(CommandsDecode, InvalidSequencesBecomeReplacementCharacters) {
  for (const auto& c : kDecodeCases) EXPECT_EQ(text::decode_lossy(c.bytes), c.text) << c.text;
}

TEST(CommandsDecode, ChunkBoundariesDoNotChangeTheText) {
  // Output arrives in pieces of any size; a character split between them is joined.
  for (const auto& c : kDecodeCases) {
    for (std::size_t a = 0; a <= c.bytes.size(); ++a) {
      for (std::size_t b = a; b <= c.bytes.size(); ++b) {
        text::Utf8Decoder decoder;
        std::string out;
        auto sink = [&](std::string_view piece) { out.append(piece); };
        decoder.feed(std::string_view(c.bytes).substr(0, a), sink);
        decoder.feed(std::string_view(c.bytes).substr(a, b - a), sink);
        decoder.feed(std::string_view(c.bytes).substr(b), sink);
        decoder.finish(sink);
        EXPECT_EQ(out, c.text) << "split at " << a << " and " << b << " of " << c.text;
        EXPECT_EQ(decoder.replaced(), c.text != c.bytes);
      }
    }
  }
}

TEST(CommandsText, BlankMeansOnlyUnicodeWhiteSpace) {
  for (std::string_view blank : {"", " \t\r\n", "\xC2\xA0\xE3\x80\x80\xE2\x80\xA8"}) EXPECT_TRUE(text::is_blank(blank));
  for (std::string_view not_blank : {"x", " \xE2\x80\x8B ", " ."}) EXPECT_FALSE(text::is_blank(not_blank));
  EXPECT_EQ(text::trim("\n\t\xC2\xA0 errore (-1712)  \n"), "errore (-1712)");
  EXPECT_EQ(text::trim(" \n "), "");
}

TEST(CommandsText, TruncateOutputCutsOverFortyThousandBytes) {
  const std::string marker = "\n[...output troncato...]";
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {std::string(40000, 'a'), std::string(40000, 'a')},
      {std::string(40001, 'a'), std::string(40000, 'a') + marker},
      // Byte 40000 falls inside "é": the cut backs off to the character's start.
      {std::string(39999, 'a') + "\xC3\xA9", std::string(39999, 'a') + marker},
      {std::string(39998, 'a') + "\xC3\xA9" + "b", std::string(39998, 'a') + "\xC3\xA9" + marker},
  };
  for (const auto& c : cases) EXPECT_EQ(truncate_output(c.in), c.out) << c.in.size();
}

TEST(CommandsText, CaptureKeepsThePrefixSizeBlanknessAndNeedles) {
  text::TextCapture capture(10, {"-1719"});
  capture.append("    ");
  capture.append("     \xE2\x82\xAC");  // the euro sign would cross byte 10
  capture.append("x");                  // must not be kept after the cut
  capture.append("err -17");
  capture.append("19)");  // the needle split between two appends
  EXPECT_EQ(capture.kept(), std::string(9, ' '));
  EXPECT_EQ(capture.size(), 4u + 8u + 1u + 7u + 3u);
  EXPECT_FALSE(capture.whole());
  EXPECT_FALSE(capture.blank());
  EXPECT_TRUE(capture.contains(0));
}

TEST(CommandsText, ApplescriptErrorMapsPermissionCodes) {
  const std::string permission(PERMISSION_TEXT);
  struct Case {
    std::string stderr_text, reply;
  } cases[] = {
      {"execution error: Not authorized to send Apple events to System Events. (-1719)\n", permission},
      {"error -25204", permission},
      {"osascript is not allowed assistive access.", permission},
      {"Assistive access is off", "ERRORE AppleScript: Assistive access is off"},  // case-sensitive
      {"  \n System Events got an error: timed out (-1712)\n",
       "ERRORE AppleScript: System Events got an error: timed out (-1712)"},
  };
  for (const auto& c : cases) EXPECT_EQ(applescript_error(c.stderr_text), c.reply) << c.stderr_text;
  EXPECT_EQ(PERMISSION_TEXT.size(), 217u);
}

}  // namespace
}  // namespace tessary::bridge
