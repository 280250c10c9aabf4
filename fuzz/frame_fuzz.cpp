// Fuzz target: arbitrary bytes through the frame reader over an in-memory stream, each frame
// decoded as a tunnel message.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/log/log.h"
#include "common/net/conn.h"
#include "common/protocols/simpletunnelext/frame_reader.h"
#include "common/protocols/simpletunnelext/message.h"

using namespace vexlo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = [] {
    log::SetLogLevel("panic");  // the reader logs every failure; keep the fuzzer's output clean
    return true;
  }();
  (void)quiet;
  if (size == 0) return 0;
  auto [writer, reader] = net::NewPipe();
  // The first byte chooses how the rest is chunked, so split headers and bodies are explored.
  std::size_t chunk = 1 + data[0] % 64;
  for (std::size_t at = 1; at < size; at += chunk) {
    std::size_t n = std::min(chunk, size - at);
    (void)writer->Write(std::span(data + at, n));
  }
  writer->Close();
  for (;;) {
    auto body = simpletunnelext::ReadFrame(*reader, std::chrono::seconds(1));
    if (!body) break;
    auto decoded = simpletunnelext::DecodeMessage(*body);
    // The direct binary reader must agree with the property-list tree on every body, both into
    // a fresh record and into the one record a connection keeps from frame to frame (kept here
    // across inputs, so it has always held something else before).
    static simpletunnelext::DecodedMessage kept;
    simpletunnelext::DecodeMessage(*body, kept);
    auto reference = simpletunnelext::DecodeMessageViaTree(*body);
    for (const auto* d : {&decoded, &kept}) {
      if (d->format != reference.format || d->error.Message() != reference.error.Message() ||
          !simpletunnelext::MessageDifference(d->message, reference.message).empty()) {
        __builtin_trap();
      }
    }
    if (!decoded.error && decoded.format == plist::Format::kBinary) {
      // Re-encoding whatever was decoded must work too, directly and through the tree alike.
      std::vector<std::uint8_t> frame;
      (void)simpletunnelext::EncodeFrame(decoded.message, frame);
      std::vector<std::uint8_t> tree(simpletunnelext::kFrameHeaderSize, 0);
      plist::EncodeBinary(simpletunnelext::ToPlist(decoded.message), tree);
      if (!std::equal(frame.begin() + simpletunnelext::kFrameHeaderSize, frame.end(),
                      tree.begin() + simpletunnelext::kFrameHeaderSize, tree.end())) {
        __builtin_trap();
      }
      // And written over the previous frames in a send buffer kept across inputs, as the send
      // path does, the frame is the same bytes, whatever the buffer held before.
      static std::vector<std::uint8_t> send_buffer;
      auto length = simpletunnelext::WriteFrame(decoded.message, send_buffer);
      if (!length || *length != frame.size() || send_buffer.size() < *length ||
          !std::equal(frame.begin(), frame.end(), send_buffer.begin())) {
        __builtin_trap();
      }
    }
  }
  return 0;
}
