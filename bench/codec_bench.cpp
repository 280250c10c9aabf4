// The packet path's codec: one packets message encoded into the reused send buffer and decoded
// from one frame buffer, beside a plain copy of the same payload as the yardstick.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "common/protocols/simpletunnelext/message.h"
#include "common/protocols/simpletunnelext/session_core.h"

namespace vexlo::simpletunnelext {
namespace {

TunnelMessage PacketsMessage(int count, std::size_t size) {
  TunnelMessage m;
  m.Identifier = 1;
  m.Command = TunnelCommandPackets;
  m.Options = 1;
  for (int i = 0; i < count; ++i) m.Packets.push_back(MakePacket(std::vector<std::uint8_t>(size, static_cast<std::uint8_t>(i))));
  return m;
}

std::size_t Payload(const TunnelMessage& m) {
  std::size_t total = 0;
  for (const auto& p : m.Packets) total += p.size();
  return total;
}

// Encoding as the protocol's send path does it: each frame written over the previous one in the
// kept send buffer.
void BM_Encode(benchmark::State& state) {
  TunnelMessage m = PacketsMessage(static_cast<int>(state.range(0)), static_cast<std::size_t>(state.range(1)));
  std::vector<std::uint8_t> send_buffer;
  for (auto _ : state) {
    if (!WriteFrame(m, send_buffer)) state.SkipWithError("encode failed");
    benchmark::DoNotOptimize(send_buffer.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * Payload(m)));
}

// Decoding as the protocol's read loop does it, into one record kept from frame to frame.
void BM_Decode(benchmark::State& state) {
  TunnelMessage m = PacketsMessage(static_cast<int>(state.range(0)), static_cast<std::size_t>(state.range(1)));
  std::vector<std::uint8_t> frame;
  EncodeFrame(m, frame);
  auto body = std::make_shared<const std::vector<std::uint8_t>>(frame.begin() + kFrameHeaderSize, frame.end());
  DecodedMessage d;
  for (auto _ : state) {
    DecodeMessage(body, d);
    if (d.error || d.message.Packets.size() != m.Packets.size()) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(d.message.Packets.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * Payload(m)));
}

// The same with a new record per frame, to show what the kept record saves.
void BM_DecodeNewRecord(benchmark::State& state) {
  TunnelMessage m = PacketsMessage(static_cast<int>(state.range(0)), static_cast<std::size_t>(state.range(1)));
  std::vector<std::uint8_t> frame;
  EncodeFrame(m, frame);
  auto body = std::make_shared<const std::vector<std::uint8_t>>(frame.begin() + kFrameHeaderSize, frame.end());
  for (auto _ : state) {
    DecodedMessage d = DecodeMessage(body);
    if (d.error || d.message.Packets.size() != m.Packets.size()) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(d.message.Packets.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * Payload(m)));
}

// What the whole relay step costs: encode into the send buffer, copy into a fresh frame buffer
// (as the receive side reads it), decode.
void BM_EncodeDecode(benchmark::State& state) {
  TunnelMessage m = PacketsMessage(static_cast<int>(state.range(0)), static_cast<std::size_t>(state.range(1)));
  std::vector<std::uint8_t> send_buffer;
  for (auto _ : state) {
    auto length = WriteFrame(m, send_buffer);
    if (!length) state.SkipWithError("encode failed");
    auto body = std::make_shared<const std::vector<std::uint8_t>>(send_buffer.begin() + kFrameHeaderSize,
                                                                  send_buffer.begin() + *length);
    DecodedMessage d = DecodeMessage(std::move(body));
    benchmark::DoNotOptimize(d.message.Packets.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * Payload(m)));
}

// The parts, to see where the time goes: building the value tree, writing a prebuilt tree,
// reading the tree back.
void BM_PartToPlist(benchmark::State& state) {
  TunnelMessage m = PacketsMessage(static_cast<int>(state.range(0)), static_cast<std::size_t>(state.range(1)));
  for (auto _ : state) {
    plist::Value v = ToPlist(m);
    benchmark::DoNotOptimize(&v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * Payload(m)));
}

void BM_PartWriteTree(benchmark::State& state) {
  TunnelMessage m = PacketsMessage(static_cast<int>(state.range(0)), static_cast<std::size_t>(state.range(1)));
  plist::Value tree = ToPlist(m);
  std::vector<std::uint8_t> out;
  for (auto _ : state) {
    out.clear();
    plist::EncodeBinary(tree, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * Payload(m)));
}

void BM_PartReadTree(benchmark::State& state) {
  TunnelMessage m = PacketsMessage(static_cast<int>(state.range(0)), static_cast<std::size_t>(state.range(1)));
  std::vector<std::uint8_t> frame;
  EncodeFrame(m, frame);
  std::span<const std::uint8_t> body(frame.data() + kFrameHeaderSize, frame.size() - kFrameHeaderSize);
  for (auto _ : state) {
    auto tree = plist::Decode(body);
    benchmark::DoNotOptimize(&tree);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * Payload(m)));
}

// The session core's receive side: a stream of frames handed over in pieces of 16 KiB (as a
// non-blocking reader gets them) or read in place (as the threaded session reads: the header,
// then the body straight into its frame buffer), each frame decoded and handed out.
void CoreReceive(benchmark::State& state, bool in_place) {
  TunnelMessage m = PacketsMessage(static_cast<int>(state.range(0)), static_cast<std::size_t>(state.range(1)));
  std::vector<std::uint8_t> frame;
  EncodeFrame(m, frame);
  constexpr int kFrames = 16;
  std::vector<std::uint8_t> stream;
  for (int i = 0; i < kFrames; ++i) stream.insert(stream.end(), frame.begin(), frame.end());
  const SessionCore::TimePoint now{};
  SessionCore core({}, now);
  for (auto _ : state) {
    std::size_t messages = 0;
    for (std::size_t at = 0; at < stream.size();) {
      if (in_place) {
        std::span<std::uint8_t> space = core.ReceiveSpace();
        const std::size_t n = std::min(space.size(), stream.size() - at);
        std::memcpy(space.data(), stream.data() + at, n);
        core.Received(n, now);
        at += n;
      } else {
        const std::size_t n = std::min<std::size_t>(16384, stream.size() - at);
        core.Feed(std::span(stream).subspan(at, n), now);
        at += n;
      }
      while (const TunnelMessage* got = core.NextMessage()) {
        benchmark::DoNotOptimize(got->Packets.data());
        ++messages;
      }
    }
    if (messages != kFrames) state.SkipWithError("frames lost");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * Payload(m) * kFrames));
}
void BM_CoreFeed(benchmark::State& state) { CoreReceive(state, false); }
void BM_CoreReadInPlace(benchmark::State& state) { CoreReceive(state, true); }

// The session core's send side: a frame written into its output and drained, as the send path does.
void BM_CoreSend(benchmark::State& state) {
  TunnelMessage m = PacketsMessage(static_cast<int>(state.range(0)), static_cast<std::size_t>(state.range(1)));
  SessionCore core({}, SessionCore::TimePoint{});
  for (auto _ : state) {
    if (core.Send(m)) state.SkipWithError("encode failed");
    benchmark::DoNotOptimize(core.Output().Pending().data());
    core.Output().Drained(core.Output().Pending().size());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * Payload(m)));
}

void BM_Memcpy(benchmark::State& state) {
  std::size_t total = static_cast<std::size_t>(state.range(0) * state.range(1));
  std::vector<std::uint8_t> from(total, 1), to(total);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), total);
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total));
}

#define SIZES ->Args({32, 1400})->Args({1, 64})
BENCHMARK(BM_Memcpy) SIZES;
BENCHMARK(BM_Encode) SIZES;
BENCHMARK(BM_Decode) SIZES;
BENCHMARK(BM_DecodeNewRecord) SIZES;
BENCHMARK(BM_EncodeDecode) SIZES;
BENCHMARK(BM_CoreFeed) SIZES;
BENCHMARK(BM_CoreReadInPlace) SIZES;
BENCHMARK(BM_CoreSend) SIZES;
BENCHMARK(BM_PartToPlist) SIZES;
BENCHMARK(BM_PartWriteTree) SIZES;
BENCHMARK(BM_PartReadTree) SIZES;

}  // namespace
}  // namespace vexlo::simpletunnelext
