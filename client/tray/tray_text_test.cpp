// UTF-16 helpers, balloon fields and icon, and the output relay's line splitting.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "client/tray/output_relay.h"
#include "client/tray/tray_text.h"

namespace vexlo::tray {
namespace {

// Checks the text conversions, the cutting of balloon fields, the icon choice and the splitting of
// a byte stream into lines. The text tests compare literal inputs with expected units, including
// ill-formed bytes, lone surrogates and pairs at the edge of a field. The relay tests feed
// RelayLines from ChunkReader, which hands out prepared chunks, and collect the lines and overlong
// reports through two lambdas.
TEST(Unicode, RoundTripsAndReplacesIllFormedInput) {
  EXPECT_EQ(Unicode("Grüße €"), u"Grüße €");
  EXPECT_EQ(Unicode("\xF0\x9F\x94\x92"), u"\U0001F512");
  EXPECT_EQ(UnicodeToString(u"Grüße \U0001F512"), "Grüße \xF0\x9F\x94\x92");
  // The literal is split because a hex escape takes every hex digit that follows, and b is one.
  EXPECT_EQ(Unicode("a\xFF" "b"), u"a\uFFFDb");         // not UTF-8
  EXPECT_EQ(Unicode("\xC0\xAF"), u"\uFFFD\uFFFD");       // overlong form
  const char16_t lone[] = {u'a', 0xD800, u'b', 0xDC00, 0};
  EXPECT_EQ(UnicodeToString(lone), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
  // The unit after the zero must not show up in the result, although it lies inside the span.
  const char16_t stops[] = {u'x', 0, u'y'};
  EXPECT_EQ(UnicodeToString(std::span<const char16_t>(stops)), "x");
}

// The field size counts the terminating zero, so 64 leaves room for 63 units.
struct StrcpyCase {
  const char* name;
  std::string text;
  std::size_t field;
  std::u16string expected;
};

TEST(UnicodeStrcpy, CutsLongTextWithoutSplittingAPair) {
  const StrcpyCase cases[] = {
      {"fits", "VPN is now connected", 64, u"VPN is now connected"},
      {"exactly full", std::string(63, 'a'), 64, std::u16string(63, u'a')},
      {"cut to 63 units", std::string(300, 'b'), 64, std::u16string(63, u'b')},
      {"cut to 255 units", std::string(300, 'c'), 256, std::u16string(255, u'c')},
      {"pair would straddle the end", std::string(62, 'd') + "\xF0\x9F\x94\x92", 64, std::u16string(62, u'd')},
      {"pair just fits", std::string(61, 'e') + "\xF0\x9F\x94\x92", 64, std::u16string(61, u'e') + u"\U0001F512"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Filled with a non-zero unit, so the zero checked below can only come from UnicodeStrcpy.
    std::vector<char16_t> field(c.field, u'#');
    std::size_t length = UnicodeStrcpy(field, c.text);
    EXPECT_EQ(length, c.expected.size());
    EXPECT_EQ(std::u16string(field.data(), length), c.expected);
    EXPECT_EQ(field[length], 0);
  }
}

TEST(BalloonIcon, ErrorIconWhenTitleOrTextMentionsAnError) {
  EXPECT_EQ(BalloonIcon("Vexlo VPN Client", "Fatal error: connection refused"), kBalloonError);
  EXPECT_EQ(BalloonIcon("Error", "something"), kBalloonError);
  // A failure message without "rror" in it gets the info icon; the choice depends on those
  // letters, not on the meaning.
  EXPECT_EQ(BalloonIcon("Vexlo VPN Client", "VPN authentication failed"), kBalloonInfo);
  EXPECT_EQ(BalloonIcon("Vexlo VPN Client", "VPN is now connected"), kBalloonInfo);
}

// A reader over fixed chunks, then the end of the stream.
struct ChunkReader {
  std::vector<std::string> chunks;
  std::size_t next = 0;
  std::size_t bytes_read = 0;
  long operator()(std::span<char> buffer) {
    // Zero marks the end of the stream. An empty chunk would return zero as well, so the tests use
    // none.
    if (next == chunks.size()) return 0;
    std::string& chunk = chunks[next];
    std::size_t n = std::min(buffer.size(), chunk.size());
    std::copy_n(chunk.begin(), n, buffer.begin());
    // What did not fit into the buffer stays in the chunk for the next call, so a chunk may take
    // several reads.
    chunk.erase(0, n);
    if (chunk.empty()) ++next;
    bytes_read += n;
    return static_cast<long>(n);
  }
};

TEST(OutputRelay, SplitsLinesAndDropsTheCarriageReturn) {
  // The second line is spread over two chunks, an empty line follows it, and the last line has no
  // line feed; all must still be delivered.
  ChunkReader reader{{"one\r\ntw", "o\n\nthree"}};
  std::vector<std::string> lines;
  int overlong = 0;
  // Passed by reference so that the reader's position and count are kept in this object and not in
  // a copy.
  RelayLines(std::ref(reader), [&](std::string_view l) { lines.emplace_back(l); }, [&] { ++overlong; });
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "two", "", "three"}));
  EXPECT_EQ(overlong, 0);
}

TEST(OutputRelay, KeepsDrainingAfterAnOverlongLine) {
  std::string at_limit(kMaxRelayLine, 'a');
  // A line of exactly kMaxRelayLine bytes is accepted, its line ending not counted, and one byte
  // more is too long. The last chunk is 1048576 bytes without a line feed.
  ChunkReader reader{{at_limit + "\r\n", std::string(kMaxRelayLine + 1, 'b') + "\n", "after\n",
                      std::string(1 << 20, 'c')}};
  std::size_t total = 0;
  // Summed before the relay runs, because reading erases the chunks.
  for (const auto& chunk : reader.chunks) total += chunk.size();
  std::vector<std::string> lines;
  int overlong = 0;
  RelayLines(std::ref(reader), [&](std::string_view l) { lines.emplace_back(l); }, [&] { ++overlong; });
  // "after" is missing on purpose: after the overlong line nothing more is delivered and the
  // report comes once, yet reading goes on.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], at_limit);
  EXPECT_EQ(overlong, 1);
  EXPECT_EQ(reader.bytes_read, total);  // everything was read, nothing left in the pipe
}

}  // namespace
}  // namespace vexlo::tray
