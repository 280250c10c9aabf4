// The frame reader over the in-memory stream: how chunking, bounds and stream ends come out.
#include "common/protocols/simpletunnelext/frame_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "common/protocols/simpletunnelext/message.h"
#include "tests/support/log_capture.h"

namespace vexlo::simpletunnelext {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// Builds the 4-byte little-endian prefix, lowest byte first: 131076 (0x20004) becomes 04 00 02 00.
// The value counts the prefix itself, so a body of n bytes needs Header(n + 4).
Bytes Header(std::uint32_t frame_length) {
  Bytes h(4);
  for (int i = 0; i < 4; ++i) h[i] = static_cast<std::uint8_t>(frame_length >> (8 * i));
  return h;
}

// Copies the half-open range [from, to); the caller must keep from <= to <= b.size().
Bytes Slice(const Bytes& b, std::size_t from, std::size_t to) { return Bytes(b.begin() + from, b.begin() + to); }

// An empty error selects the success checks, which use body_size; otherwise error and logged are
// compared and body_size is ignored.
struct Case {
  const char* name;
  std::vector<Bytes> chunks;   // each written with one Write
  bool end_stream;             // close the writing end afterwards
  std::size_t body_size;       // expected body when ok
  std::string error;           // expected error text, empty for a frame
  std::string logged;          // expected in the log
};

class FrameReaderTest : public ::testing::Test {
 protected:
  vexlo::testing::LogCapture capture_{"info"};
};

TEST_F(FrameReaderTest, ChunkingBoundsAndEndOfStream) {
  TunnelMessage ping;
  ping.Command = TunnelCommandPing;
  Bytes frame;
  ASSERT_FALSE(EncodeFrame(ping, frame));
  const std::size_t body = frame.size() - 4;
  // The limit applies to the body: 131076 - 4 = 131072 is still accepted, while one more byte
  // gives 131073 and is refused.
  Bytes largest = Header(131076);
  largest.resize(131076, 0x11);
  Bytes too_large = Header(131077);
  too_large.resize(131077, 0x11);

  // The cut points pick the failure: 2 bytes end inside the prefix, 4 end exactly after it, and 8
  // leave four bytes of body. An end with no body byte read is logged as a connection read error,
  // an end after some as an error reading the remainder.
  const Case cases[] = {
      {"whole frame", {frame}, false, body, "", ""},
      {"length prefix split 2+2", {Slice(frame, 0, 2), Slice(frame, 2, frame.size())}, false, body, "", ""},
      {"length prefix split 1+1+1+1",
       {Slice(frame, 0, 1), Slice(frame, 1, 2), Slice(frame, 2, 3), Slice(frame, 3, frame.size())}, false, body, "",
       ""},
      {"body in three pieces", {Slice(frame, 0, 6), Slice(frame, 6, 10), Slice(frame, 10, frame.size())}, false, body,
       "", ""},
      {"largest frame", {largest}, false, 131072, "", ""},
      {"L = 4: empty body", {Header(4)}, false, 0, "", ""},
      {"one byte too many", {too_large}, false, 0, "excessive size packet: 131073", "excessive size packet: 131073"},
      {"L = 0 wraps", {Header(0)}, false, 0, "excessive size packet: 4294967292", "excessive size packet: 4294967292"},
      {"stream ends before a frame", {}, true, 0, "EOF", "connection read error: EOF"},
      {"stream ends inside the prefix", {Slice(frame, 0, 2)}, true, 0, "invalid packet length size: 2",
       "invalid packet length size: 2"},
      {"stream ends before the body", {Slice(frame, 0, 4)}, true, 0, "EOF", "connection read error: EOF"},
      {"stream ends inside the body", {Slice(frame, 0, 8)}, true, 0, "EOF", "error reading remainder of packet: EOF"},
      {"silent peer", {}, false, 0, "i/o timeout", "connection read error: i/o timeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [writer, reader] = net::NewPipe();
    // The chunks are written before anything reads, on the same thread, so Write has to complete
    // without a waiting reader.
    for (const auto& chunk : c.chunks) ASSERT_TRUE(writer->Write(chunk));
    if (c.end_stream) writer->Close();
    // The short timeout is what ends the silent peer case; in the others the data or the end of
    // stream is already there.
    auto got = ReadFrame(*reader, 20ms);
    if (c.error.empty()) {
      // A failed ASSERT returns from the whole test, so the cases after it do not run.
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ((*got)->size(), c.body_size);
      EXPECT_EQ((*got)->capacity(), c.body_size);  // one buffer of exactly the body's length
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.error);
      EXPECT_NE(capture_.Text().find(c.logged), std::string::npos) << capture_.Text();
    }
  }
}

TEST_F(FrameReaderTest, ConsecutiveFramesAndCloseWakesTheReader) {
  auto [writer, reader] = net::NewPipe();
  TunnelMessage m;
  m.Command = TunnelCommandPackets;
  Bytes both;
  for (std::uint8_t i = 1; i <= 2; ++i) {
    // Each packet is filled with its own number, so the first byte shows below which frame was
    // returned.
    m.Packets = {MakePacket(Bytes(10, i))};
    Bytes frame;
    ASSERT_FALSE(EncodeFrame(m, frame));
    both.insert(both.end(), frame.begin(), frame.end());
  }
  ASSERT_TRUE(writer->Write(both));  // two frames back to back in one chunk
  for (std::uint8_t i = 1; i <= 2; ++i) {
    auto body = ReadFrame(*reader, 1s);
    ASSERT_TRUE(body);
    DecodedMessage d = DecodeMessage(*body);
    ASSERT_FALSE(d.error);
    ASSERT_EQ(d.message.Packets.size(), 1u);
    EXPECT_EQ(d.message.Packets[0].bytes()[0], i);
  }
  // The close may land before or during the read; both must give ErrClosed. The 60s limit keeps a
  // timeout from being what ends the wait, and the jthread joins when the test leaves scope.
  std::jthread closer([r = reader] { r->Close(); });
  auto got = ReadFrame(*reader, 60s);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(net::ErrClosed));
}

}  // namespace
}  // namespace vexlo::simpletunnelext
