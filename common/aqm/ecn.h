// Explicit congestion notification on IP packets: the Congestion Experienced mark that tells
// an ECN-capable connection to slow down as if a packet had been lost.
#pragma once

#include <cstdint>
#include <span>

namespace vexlo::aqm {

// Sets Congestion Experienced on an IPv4 or IPv6 packet whose sender declared it ECN-capable
// (ECT(0) or ECT(1)), fixing the IPv4 header checksum, and returns true; a packet already
// marked returns true unchanged. False, unchanged, for a packet that is not ECN-capable or not
// a whole IP header.
bool MarkCongestion(std::span<std::uint8_t> packet);

}  // namespace vexlo::aqm
