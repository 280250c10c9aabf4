// The one-packet-at-a-time defaults of the adapter's batch calls.
#include "common/tun/tap_adapter.h"

namespace vexlo::tun {

Error TapAdapter::ReadMany(std::vector<std::vector<std::uint8_t>>& packets, std::size_t buffer_size) {
  std::vector<std::uint8_t> packet(buffer_size);
  auto n = Read(packet);
  if (!n) return n.error();
  if (*n == 0) return Error();
  // A 1500-byte buffer that received 84 bytes shrinks to 84, so size() is the packet's length.
  packet.resize(*n);
  packets.push_back(std::move(packet));
  return Error();
}

// Pairs with HasBoundedRead's default of false; an adapter that overrides one must override both.
Error TapAdapter::ReadManyFor(std::vector<std::vector<std::uint8_t>>&, std::size_t, std::chrono::milliseconds) {
  return Error::New("bounded read not supported");
}

TapAdapter::WriteResult TapAdapter::WriteMany(std::span<const std::span<const std::uint8_t>> packets) {
  WriteResult result;
  for (std::span<const std::uint8_t> packet : packets) {
    auto n = Write(packet);
    if (!n) {
      result.error = n.error();
      break;
    }
    if (*n < packet.size()) {
      result.error = Error::New("could not write entire packet to tun");
      break;
    }
    // Reached only after a whole write, so on failure written is the failed packet's index: if the
    // second of three fails, it stays 1 and the third is not tried.
    ++result.written;
  }
  return result;
}

}  // namespace vexlo::tun
