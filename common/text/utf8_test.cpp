// UTF-8 code points at the edges of each sequence length and the ill-formed sequences.
#include "common/text/utf8.h"

#include <gtest/gtest.h>

namespace vexlo::text {
namespace {

TEST(Utf8, EachCodePointRoundTripsAtTheEdgesOfItsLength) {
  struct Case {
    char32_t cp;
    const char* bytes;
  };
  const Case cases[] = {
      {0x24, "\x24"},
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0xFFFD, "\xEF\xBF\xBD"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<unsigned>(c.cp));
    std::string out;
    AppendUtf8(out, c.cp);
    EXPECT_EQ(out, c.bytes);
    std::size_t pos = 0;
    EXPECT_EQ(NextCodePoint(out, pos), c.cp);
    EXPECT_EQ(pos, out.size());
    EXPECT_TRUE(IsValidUtf8(out));
  }
}

TEST(Utf8, IllFormedSequencesGiveOneReplacementPerByte) {
  const char* cases[] = {
      "\x80",              // a lone continuation byte
      "\xC0\xAF",          // overlong
      "\xE0\x80\xAF",      // overlong
      "\xED\xA0\x80",      // a surrogate
      "\xF4\x90\x80\x80",  // above U+10FFFF
      "\xE2\x82",          // cut short
      "\xC3\x28",          // a bad continuation byte
      "\xFF",
  };
  for (const char* bytes : cases) {
    std::string_view text(bytes);
    SCOPED_TRACE(testing::PrintToString(text));
    std::size_t pos = 0;
    EXPECT_EQ(NextCodePoint(text, pos), kReplacementCharacter);
    EXPECT_EQ(pos, 1u);
    EXPECT_FALSE(IsValidUtf8(text));
  }
  EXPECT_TRUE(IsValidUtf8("plain \xC3\xA9t\xC3\xA9 \xF0\x9F\x99\x82"));
}

}  // namespace
}  // namespace vexlo::text
