// Base64 in the three forms its readers use: padded, padded with line breaks, and lenient.
#include "common/text/base64.h"

#include <gtest/gtest.h>

#include <optional>

namespace vexlo::text {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes Of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Unlike IsBlank, this takes "\r" but no space, so "QU JD" must fail with it.
bool IsLineBreak(char c) { return c == '\r' || c == '\n'; }
// Leaves out the tab on purpose for the cases below: "AQ\tI" has to be refused.
bool IsBlank(char c) { return c == ' ' || c == '\n'; }

struct Base64Case {
  const char* name;
  std::string_view plain;
  std::string_view encoded;
};
// The lengths cover each way a text can end: one byte over (two "="), two bytes over (one "="),
// and whole groups with no padding.
constexpr Base64Case kBase64[] = {
    {"empty", "", ""},         {"one byte", "f", "Zg=="},   {"two bytes", "fo", "Zm8="},
    {"three bytes", "foo", "Zm9v"}, {"four bytes", "foob", "Zm9vYg=="}, {"six bytes", "foobar", "Zm9vYmFy"},
};

TEST(Base64, EncodesAndDecodesTheStandardVectors) {
  for (const auto& c : kBase64) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EncodeBase64(Of(c.plain)), c.encoded);
    EXPECT_EQ(EncodeBase64(c.plain), c.encoded);
    auto decoded = DecodeBase64(c.encoded);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, Of(c.plain));
  }
  // These bytes reach the last two symbols of the alphabet: the bits split into 62, 63 and 60,
  // giving "+", "/" and "8".
  EXPECT_EQ(EncodeBase64(Bytes{0xFB, 0xFF}), "+/8=");
}

struct BadBase64Case {
  const char* name;
  std::string_view text;
  std::string_view error;
};
// The positions matter as much as the refusal. "Zm9" is cut short, so it reports its length, 3;
// "Zm=v" reports the "=" at 2 although the "v" after it reveals the fault.
constexpr BadBase64Case kBadBase64[] = {
    {"cut short", "Zm9", "illegal base64 data at input byte 3"},
    {"url alphabet", "-_8=", "illegal base64 data at input byte 0"},
    {"padding inside", "Zg==Zm8=", "illegal base64 data at input byte 2"},
    {"single padding at 2", "Zm=v", "illegal base64 data at input byte 2"},
    {"blank", "Zm 9", "illegal base64 data at input byte 2"},
    {"unpadded", "Zg", "illegal base64 data at input byte 2"},
};

TEST(Base64, RejectsWhatIsNotPaddedStandardBase64) {
  for (const auto& c : kBadBase64) {
    SCOPED_TRACE(c.name);
    auto decoded = DecodeBase64(c.text);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().Message(), c.error);
  }
}

TEST(Base64, DecodesStandardPaddedTextSkippingLineBreaks) {
  struct Case {
    const char* text;
    const char* bytes;  // null: fails
  };
  // Only line breaks are skipped, so "QU\r\nJD\n" counts as the four symbols "QUJD". "QQ=" has
  // three symbols and is no whole group, and "Q===" puts "=" in the second place, where data must
  // stand.
  const Case cases[] = {
      {"", ""},
      {"QQ==", "A"},
      {"QUI=", "AB"},
      {"QUJD", "ABC"},
      {"QU\r\nJD\n", "ABC"},
      {"QUJDRA==\n", "ABCD"},
      {"QQ", nullptr},
      {"QQ=", nullptr},
      {"Q===", nullptr},
      {"QQ==QQ==", nullptr},
      {"QU JD", nullptr},
      {"QUJ-", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto decoded = DecodeBase64Text(c.text, {.skip = IsLineBreak});
    if (c.bytes == nullptr) {
      EXPECT_FALSE(decoded);
    } else {
      ASSERT_TRUE(decoded) << decoded.error().Message();
      EXPECT_EQ(*decoded, c.bytes);
      // The round trip starts from the expected bytes, not from c.text, which may hold line breaks
      // that the encoder does not write.
      EXPECT_EQ(*DecodeBase64Text(EncodeBase64(std::string_view(c.bytes)), {.skip = IsLineBreak}), c.bytes);
    }
  }
}

TEST(Base64, LenientFormSkipsBlanksAndChecksPadding) {
  struct Case {
    const char* text;
    // The optional keeps a refusal apart from a successful decode to nothing, as for the empty
    // text.
    std::optional<Bytes> bytes;  // nullopt: refused
  };
  // In " AQ\nI= " the three data symbols carry 18 bits: two bytes, 1 and 2, and two unused bits.
  // One "=" too many fails in "AQ===", though none at all is accepted in "AQ".
  const Case cases[] = {
      {"", Bytes{}},
      {"AQID", Bytes{1, 2, 3}},
      {" AQ\nI= ", Bytes{1, 2}},
      {"AQ==", Bytes{1}},
      {"AQ", Bytes{1}},       // padding may be left out
      {"A", std::nullopt},    // a lone 6-bit group
      {"AQ===", std::nullopt},
      {"AQ=I", std::nullopt},   // data after padding
      {"AQ\tI", std::nullopt},  // not a blank for this reader
      {"A*ID", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto decoded = DecodeBase64(c.text, {.skip = IsBlank, .padded = false});
    // An ASSERT, because the lines below dereference decoded whenever bytes are expected.
    ASSERT_EQ(decoded.ok(), c.bytes.has_value());
    if (c.bytes) {
      EXPECT_EQ(*decoded, *c.bytes);
    }
  }
}

}  // namespace
}  // namespace vexlo::text
