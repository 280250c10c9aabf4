// The session core without a connection: bytes in any split, faults of the stream, the ping
// schedule and the read time-out on passed-in times, and both sides' close.
#include "common/protocols/simpletunnelext/session_core.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "common/net/conn.h"
#include "tests/support/log_capture.h"

namespace vexlo::simpletunnelext {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using TimePoint = SessionCore::TimePoint;

const TimePoint kStart = TimePoint() + 1000h;

Bytes Header(std::uint32_t frame_length) {
  Bytes h(4);
  for (int i = 0; i < 4; ++i) h[i] = static_cast<std::uint8_t>(frame_length >> (8 * i));
  return h;
}

Bytes Encode(const TunnelMessage& m) {
  Bytes frame;
  EXPECT_FALSE(EncodeFrame(m, frame));
  return frame;
}

TunnelMessage Bare(TunnelCommand command) {
  TunnelMessage m;
  m.Command = command;
  return m;
}

void Append(Bytes& to, const Bytes& more) { to.insert(to.end(), more.begin(), more.end()); }

// Every frame of a pending output, decoded.
std::vector<TunnelMessage> Drain(FrameWriter& output) {
  SessionCore reader({}, kStart);
  reader.Feed(output.Pending(), kStart);
  output.Drained(output.Pending().size());
  std::vector<TunnelMessage> out;
  while (const TunnelMessage* m = reader.NextMessage()) out.push_back(*m);
  return out;
}

class SessionCoreTest : public ::testing::Test {
 protected:
  vexlo::testing::LogCapture capture_{"debug"};
};

// The same stream of frames, cut into pieces in every way that matters, gives the same messages
// in the same order, whether the pieces are copied in or read in place.
TEST_F(SessionCoreTest, ByteSplitsGiveTheSameMessages) {
  TunnelMessage open_result = Bare(TunnelCommandOpenResult);
  open_result.Version = 3;
  open_result.Options = 1;
  open_result.Configuration.IPv4.Address = "198.18.0.2";
  TunnelMessage packets = Bare(TunnelCommandPackets);
  packets.Packets = {MakePacket(Bytes(60, 0x45)), MakePacket(Bytes(1400, 0x46))};
  TunnelMessage big = Bare(TunnelCommandPackets);
  for (int i = 0; i < 20; ++i) big.Packets.push_back(MakePacket(Bytes(3000, static_cast<std::uint8_t>(i))));
  const std::vector<TunnelMessage> sent = {open_result, Bare(TunnelCommandPing), packets, big, Bare(TunnelCommandPing)};
  Bytes stream;
  std::vector<std::size_t> boundaries;
  for (const TunnelMessage& m : sent) {
    Append(stream, Encode(m));
    boundaries.push_back(stream.size());
  }

  // Each case cuts the stream into pieces of these sizes (the rest in one piece at the end).
  auto sizes_from_cuts = [&](std::vector<std::size_t> cuts) {
    std::vector<std::size_t> sizes;
    std::size_t at = 0;
    for (std::size_t cut : cuts) {
      sizes.push_back(cut - at);
      at = cut;
    }
    return sizes;
  };
  std::vector<std::size_t> bytewise(stream.size(), 1);
  std::vector<std::size_t> random_sizes;
  std::mt19937 random(7);
  for (std::size_t total = 0; total < stream.size();) {
    std::size_t n = std::uniform_int_distribution<std::size_t>(1, 5000)(random);
    random_sizes.push_back(n);
    total += n;
  }
  struct Case {
    const char* name;
    std::vector<std::size_t> sizes;
  };
  const Case cases[] = {
      {"whole", {}},
      {"one byte at a time", bytewise},
      {"inside the first header", {2, 1}},
      {"header and body apart", {4, boundaries[0] - 4, 4}},
      {"at every frame boundary", sizes_from_cuts(boundaries)},
      {"one byte past every boundary", sizes_from_cuts({1, boundaries[0] + 1, boundaries[1] + 1, boundaries[2] + 1,
                                                        boundaries[3] + 1})},
      {"random sizes", random_sizes},
  };
  for (const Case& c : cases) {
    for (bool in_place : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (in_place ? ", read in place" : ", copied in"));
      SessionCore core({}, kStart);
      std::vector<TunnelMessage> got;
      auto take = [&] {
        while (const TunnelMessage* m = core.NextMessage()) got.push_back(*m);
      };
      auto put = [&](std::size_t from, std::size_t n) {
        if (!in_place) {
          core.Feed(std::span(stream).subspan(from, n), kStart);
          return;
        }
        // As a reader does: never more than the space the core offers at a time.
        while (n > 0) {
          std::span<std::uint8_t> space = core.ReceiveSpace();
          ASSERT_FALSE(space.empty());
          const std::size_t step = std::min(n, space.size());
          std::copy_n(stream.begin() + static_cast<std::ptrdiff_t>(from), step, space.begin());
          core.Received(step, kStart);
          from += step;
          n -= step;
          take();
        }
      };
      std::size_t at = 0;
      for (std::size_t n : c.sizes) {
        n = std::min(n, stream.size() - at);
        put(at, n);
        at += n;
        take();
      }
      put(at, stream.size() - at);
      take();
      ASSERT_EQ(got.size(), sent.size());
      for (std::size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(MessageDifference(got[i], sent[i]), "") << "message " << i;
      }
      EXPECT_EQ(core.Version(), 3u);
      EXPECT_EQ(core.Options(), 1u);
      EXPECT_FALSE(core.Ended());
    }
  }
}

TEST_F(SessionCoreTest, StreamFaultsEndTheSessionAfterTheFramesBeforeThem) {
  Bytes ping = Encode(Bare(TunnelCommandPing));
  std::string xml = R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>command</key><integer>1000</integer></dict></plist>)";
  Bytes xml_frame = Header(static_cast<std::uint32_t>(xml.size() + 4));
  xml_frame.insert(xml_frame.end(), xml.begin(), xml.end());
  Bytes largest = Header(kFrameHeaderSize + kMaxBodyLength);
  largest.resize(kFrameHeaderSize + kMaxBodyLength, 0x11);

  struct Case {
    const char* name;
    Bytes after_ping;             // received after one whole ping frame
    std::optional<Error> read;    // then the connection fails with this
    std::string error;            // the session's end; empty: any
    std::string logged;
  };
  const Case cases[] = {
      {"one byte over the bound", Header(kFrameHeaderSize + kMaxBodyLength + 1), {},
       "excessive size packet: 131073", "msg=\"excessive size packet: 131073\""},
      {"L = 0 wraps", Header(0), {}, "excessive size packet: 4294967292", "excessive size packet: 4294967292"},
      {"the largest body is a frame", largest, {}, "", "msg=\"invalid plist format: 0\""},
      {"XML body", xml_frame, {}, "invalid plist format: 1", "msg=\"invalid plist format: 1\""},
      {"stream ends between frames", {}, net::ErrEOF, "the connection was closed", "connection read error: EOF"},
      {"stream ends inside a header", Bytes(ping.begin(), ping.begin() + 2), net::ErrEOF,
       "invalid packet length size: 2", "msg=\"invalid packet length size: 2\""},
      {"stream ends before a body", Bytes(ping.begin(), ping.begin() + 4), net::ErrEOF,
       "the connection was closed", "connection read error: EOF"},
      {"stream ends inside a body", Bytes(ping.begin(), ping.begin() + 8), net::ErrEOF,
       "the connection was closed", "error reading remainder of packet: EOF"},
      {"read fails", {}, net::ErrClosed, net::ErrClosed.Message(), "connection read error: use of closed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionCore core({}, kStart);
    Bytes stream = ping;
    Append(stream, c.after_ping);
    if (!c.read) Append(stream, ping);  // never handed out after a fault
    core.Feed(stream, kStart);
    std::size_t messages = 0;
    while (core.NextMessage()) ++messages;
    EXPECT_EQ(messages, 1u);
    if (c.read) {
      EXPECT_FALSE(core.Ended());
      Error reason = core.ReadFailed(*c.read);
      EXPECT_EQ(reason.Message(), c.error);
    }
    ASSERT_TRUE(core.Ended());
    if (!c.error.empty()) {
      EXPECT_EQ(core.EndReason().Message(), c.error);
    }
    EXPECT_TRUE(core.EndReason());
    EXPECT_TRUE(core.ReceiveSpace().empty());
    EXPECT_EQ(core.NextMessage(), nullptr);
    EXPECT_NE(capture_.Text().find(c.logged), std::string::npos) << capture_.Text();
  }
}

TEST_F(SessionCoreTest, PingScheduleAndReadTimeOutFollowThePassedInTime) {
  SessionCore core(SessionTiming{10s, 25s}, kStart);
  EXPECT_EQ(core.NextTimerAt(), kStart + 10s);
  core.OnTimer(kStart + 9s);  // early: nothing
  EXPECT_TRUE(core.Output().Empty());

  core.OnTimer(kStart + 10s);
  auto sent = Drain(core.Output());
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Command, TunnelCommandPing);
  EXPECT_EQ(sent[0].Identifier, 0);
  EXPECT_NE(capture_.Text().find("msg=\"[sending ping]\""), std::string::npos);
  EXPECT_EQ(core.NextTimerAt(), kStart + 20s);

  // Bytes received move the read deadline; a late call sends one ping, not the missed ones.
  core.Feed(Encode(Bare(TunnelCommandPing)), kStart + 12s);
  EXPECT_EQ(core.ReadDeadline(), kStart + 37s);
  core.OnTimer(kStart + 35s);
  EXPECT_EQ(Drain(core.Output()).size(), 1u);
  EXPECT_EQ(core.PingAt(), kStart + 40s);
  EXPECT_EQ(core.NextTimerAt(), kStart + 37s);
  EXPECT_FALSE(core.QueueDuePing(kStart + 39s));
  EXPECT_TRUE(core.QueueDuePing(kStart + 40s));  // the ping alone, past the read deadline
  EXPECT_FALSE(core.Ended());
  (void)Drain(core.Output());

  // The read deadline passed: the session is lost, and nothing more is scheduled.
  core.OnTimer(kStart + 41s);
  ASSERT_TRUE(core.Ended());
  EXPECT_TRUE(core.EndReason().Is(net::ErrTimeout));
  EXPECT_TRUE(core.Output().Empty());
  EXPECT_EQ(core.NextTimerAt(), TimePoint::max());
  EXPECT_NE(capture_.Text().find("msg=\"connection read error: i/o timeout\""), std::string::npos);

  SessionCore no_pings(SessionTiming{0s, 25s}, kStart);
  EXPECT_EQ(no_pings.NextTimerAt(), kStart + 25s);
  EXPECT_FALSE(no_pings.QueueDuePing(kStart + 24h));
}

TEST_F(SessionCoreTest, CloseFromEitherSide) {
  // This side: one close message, whatever is called after; nothing sent or handed out after it.
  SessionCore core({}, kStart);
  ASSERT_FALSE(core.Send(Bare(TunnelCommandPing)));
  core.Close(Error::New("first"));
  core.Close(Error());
  EXPECT_TRUE(core.CloseQueued());
  EXPECT_EQ(core.EndReason().Message(), "first");
  EXPECT_EQ(core.Send(Bare(TunnelCommandPing)).Message(), "connection is no longer valid for writing");
  core.OnTimer(kStart + 24h);
  auto sent = Drain(core.Output());
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].Command, TunnelCommandPing);
  EXPECT_EQ(sent[1].Command, TunnelCommandClose);
  core.Feed(Encode(Bare(TunnelCommandPing)), kStart);
  EXPECT_EQ(core.NextMessage(), nullptr);

  // The peer's: its close message is handed out and ends the session in order; the frames
  // behind it are not. The answer is this side's own close message.
  SessionCore peer_closed({}, kStart);
  Bytes stream = Encode(Bare(TunnelCommandClose));
  Append(stream, Encode(Bare(TunnelCommandPing)));
  peer_closed.Feed(stream, kStart);
  const TunnelMessage* close = peer_closed.NextMessage();
  ASSERT_NE(close, nullptr);
  EXPECT_EQ(close->Command, TunnelCommandClose);
  EXPECT_EQ(peer_closed.NextMessage(), nullptr);
  ASSERT_TRUE(peer_closed.Ended());
  EXPECT_FALSE(peer_closed.EndReason());
  EXPECT_EQ(peer_closed.NextTimerAt(), TimePoint::max());
  peer_closed.Close(Error::New("later"));
  EXPECT_FALSE(peer_closed.EndReason());  // the first reason stays
  sent = Drain(peer_closed.Output());
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Command, TunnelCommandClose);
}

TEST(FrameWriterTest, PendingFramesDrainInPiecesAndCredentialsAreWiped) {
  FrameWriter writer;
  TunnelMessage open = Bare(TunnelCommandOpen);
  open.Username = "alice";
  open.Password = "correct horse battery staple";
  TunnelMessage packets = Bare(TunnelCommandPackets);
  packets.Packets = {MakePacket(Bytes(500, 0x45))};
  Bytes expected = Encode(packets);
  Append(expected, Encode(open));
  ASSERT_FALSE(writer.Append(packets));
  ASSERT_FALSE(writer.Append(open));
  std::span<const std::uint8_t> all = writer.Pending();
  ASSERT_TRUE(std::equal(all.begin(), all.end(), expected.begin(), expected.end()));
  writer.Drained(100);
  ASSERT_EQ(writer.Pending().size(), expected.size() - 100);
  EXPECT_EQ(writer.Pending()[0], expected[100]);
  writer.Drained(writer.Pending().size());
  EXPECT_TRUE(writer.Empty());
  // The buffer stays (it is reused), and holds no trace of the credentials.
  const std::string secret = open.Password;
  EXPECT_EQ(std::search(all.begin(), all.end(), secret.begin(), secret.end()), all.end());
  EXPECT_TRUE(std::all_of(all.begin(), all.end(), [](std::uint8_t b) { return b == 0; }));

  // Without credentials, a frame written over a larger one is WriteFrame's bytes, and stays.
  ASSERT_FALSE(writer.Append(Bare(TunnelCommandPing)));
  Bytes reused(expected.size(), 0x77);
  auto length = WriteFrame(Bare(TunnelCommandPing), reused);
  ASSERT_TRUE(length);
  ASSERT_EQ(writer.Pending().size(), *length);
  EXPECT_TRUE(std::equal(writer.Pending().begin(), writer.Pending().end(), reused.begin()));
  writer.Clear();
  EXPECT_TRUE(writer.Empty());
  writer.Release();
  EXPECT_TRUE(writer.Pending().empty());
}

TEST(PacketsFormatTest, FollowsThePeersVersion) {
  struct Case {
    std::uint64_t version;
    std::vector<std::uint64_t> protocols;
    Option options;
  };
  for (const Case& c : {Case{0, {2, 2}, 0}, Case{1, {}, 1}, Case{7, {}, 1}}) {
    SCOPED_TRACE(c.version);
    TunnelMessage m = Bare(TunnelCommandPackets);
    m.Packets = {MakePacket(Bytes(20, 0x45)), MakePacket(Bytes(20, 0x45))};
    SetPacketsFormat(m, c.version);
    EXPECT_EQ(m.Protocols, c.protocols);
    EXPECT_EQ(m.Options, c.options);
  }
}

}  // namespace
}  // namespace vexlo::simpletunnelext
