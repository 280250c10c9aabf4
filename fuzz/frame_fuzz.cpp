// Fuzz target: arbitrary bytes through the session core in arbitrary pieces, against the same
// bytes handed over whole; every frame body decoded both ways and re-encoded.
//
// Input: a splitting byte, then the stream. A splitting byte below 64 cuts the stream into
// pieces of 1 + byte; from 64 on, into pieces of pseudo-random sizes (1 to 4096) seeded by it,
// alternately copied in and read in place.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/log/log.h"
#include "common/net/conn.h"
#include "common/protocols/simpletunnelext/frame_assembler.h"
#include "common/protocols/simpletunnelext/frame_writer.h"
#include "common/protocols/simpletunnelext/message.h"
#include "common/protocols/simpletunnelext/session_core.h"

using namespace vexlo;
namespace ste = vexlo::simpletunnelext;

namespace {

const ste::SessionCore::TimePoint kNow{};

// The piece sizes the splitting byte stands for.
class Splitter {
 public:
  explicit Splitter(std::uint8_t byte) : byte_(byte), state_(byte * 2654435761u + 1) {}
  std::size_t Next() {
    if (byte_ < 64) return 1 + byte_;
    state_ = state_ * 1103515245u + 12345u;
    return 1 + (state_ >> 8) % 4096;
  }

 private:
  std::uint8_t byte_;
  std::uint32_t state_;
};

struct Outcome {
  std::vector<ste::TunnelMessage> messages;
  bool ended = false;
  std::string reason;
  std::uint64_t version = 0;
  ste::Option options = 0;
};

void TakeAll(ste::SessionCore& core, Outcome& out) {
  while (const ste::TunnelMessage* m = core.NextMessage()) out.messages.push_back(*m);
}

Outcome Finish(ste::SessionCore& core, Outcome out) {
  TakeAll(core, out);
  (void)core.ReadFailed(net::ErrEOF);  // the stream ends here
  out.ended = core.Ended();
  out.reason = core.EndReason().Message();
  out.version = core.Version();
  out.options = core.Options();
  // Whatever happened, closing queues exactly one close message.
  core.Close(Error());
  core.Close(Error());
  ste::FrameAssembler sent;
  sent.Feed(core.Output().Pending());
  auto close = sent.Take();
  if (!close || sent.HasFrame() || !sent.AtFrameStart() ||
      ste::DecodeMessage(close).message.Command != ste::TunnelCommandClose) {
    __builtin_trap();
  }
  return out;
}

void CheckBody(const ste::FrameAssembler::Body& body) {
  auto decoded = ste::DecodeMessage(body);
  // The direct binary reader must agree with the property-list tree on every body, both into
  // a fresh record and into the one record a connection keeps from frame to frame (kept here
  // across inputs, so it has always held something else before).
  static ste::DecodedMessage kept;
  ste::DecodeMessage(body, kept);
  auto reference = ste::DecodeMessageViaTree(body);
  for (const auto* d : {&decoded, &kept}) {
    if (d->format != reference.format || d->error.Message() != reference.error.Message() ||
        !ste::MessageDifference(d->message, reference.message).empty()) {
      __builtin_trap();
    }
  }
  if (decoded.error || decoded.format != plist::Format::kBinary) return;
  // Re-encoding whatever was decoded must work too, directly and through the tree alike.
  std::vector<std::uint8_t> frame;
  (void)ste::EncodeFrame(decoded.message, frame);
  std::vector<std::uint8_t> tree(ste::kFrameHeaderSize, 0);
  plist::EncodeBinary(ste::ToPlist(decoded.message), tree);
  if (!std::equal(frame.begin() + ste::kFrameHeaderSize, frame.end(), tree.begin() + ste::kFrameHeaderSize,
                  tree.end())) {
    __builtin_trap();
  }
  // And written over the previous frames in a send buffer kept across inputs, as the send
  // path does, and behind a frame still pending in a frame writer, the frame is the same bytes,
  // whatever the buffer held before.
  static std::vector<std::uint8_t> send_buffer;
  auto length = ste::WriteFrame(decoded.message, send_buffer);
  if (!length || *length != frame.size() || send_buffer.size() < *length ||
      !std::equal(frame.begin(), frame.end(), send_buffer.begin())) {
    __builtin_trap();
  }
  static ste::FrameWriter writer;
  if (writer.Append(decoded.message)) __builtin_trap();
  std::span<const std::uint8_t> pending = writer.Pending();
  if (pending.size() < frame.size() || !std::equal(frame.begin(), frame.end(), pending.end() - frame.size())) {
    __builtin_trap();
  }
  writer.Drained(pending.size() - frame.size());  // the previous input's frame goes, this one stays
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = [] {
    log::SetLogLevel("panic");  // the core logs every failure; keep the fuzzer's output clean
    return true;
  }();
  (void)quiet;
  if (size == 0) return 0;
  const std::span<const std::uint8_t> stream(data + 1, size - 1);

  ste::SessionCore whole({}, kNow);
  whole.Feed(stream, kNow);
  const Outcome expected = Finish(whole, {});

  ste::SessionCore split({}, kNow);
  ste::FrameAssembler frames;
  Outcome got;
  Splitter splitter(data[0]);
  bool in_place = false;
  for (std::size_t at = 0; at < stream.size();) {
    std::span<const std::uint8_t> piece = stream.subspan(at, std::min(splitter.Next(), stream.size() - at));
    at += piece.size();
    if (!in_place || data[0] < 64) {
      split.Feed(piece, kNow);
    } else {
      while (!piece.empty()) {
        std::span<std::uint8_t> space = split.ReceiveSpace();
        if (space.empty()) break;
        const std::size_t n = std::min(space.size(), piece.size());
        std::copy_n(piece.begin(), n, space.begin());
        split.Received(n, kNow);
        piece = piece.subspan(n);
      }
    }
    in_place = !in_place;
    TakeAll(split, got);
  }
  got = Finish(split, std::move(got));
  if (got.ended != expected.ended || got.reason != expected.reason || got.version != expected.version ||
      got.options != expected.options || got.messages.size() != expected.messages.size()) {
    __builtin_trap();
  }
  for (std::size_t i = 0; i < got.messages.size(); ++i) {
    if (!ste::MessageDifference(got.messages[i], expected.messages[i]).empty()) __builtin_trap();
  }

  // Every body the stream holds, however it was cut, decodes the same both ways.
  Splitter body_splitter(data[0]);
  for (std::size_t at = 0; at < stream.size() && !frames.Fault();) {
    const std::size_t n = std::min(body_splitter.Next(), stream.size() - at);
    at += frames.Feed(stream.subspan(at, n));
    while (auto body = frames.Take()) CheckBody(body);
    if (frames.Fault()) break;
  }
  return 0;
}
