// What the sender of the tunnel's TCP connection reports of itself, and how long a packet
// handed to it now waits in queues before it can reach the peer: behind the socket's unsent
// data, and in the path's queues (its round trip now beyond the lowest it has had). A hole
// waiting for its repair holds data back at the peer too, but that is no queue that slowing
// down would shorten, and is left out.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "common/aqm/codel.h"
#include "common/net/socket.h"

namespace vexlo::aqm {

struct SocketFigures {
  std::uint64_t unsent_bytes = 0;     // written, not yet sent
  std::chrono::microseconds rtt{0};      // the smoothed round trip
  std::chrono::microseconds min_rtt{0};  // the lowest round trip seen
  std::uint32_t delivered = 0;        // segments the peer has received so far (acknowledged or selectively)
  std::uint32_t retransmitted = 0;    // segments sent again so far
  std::uint32_t mss = 0;              // bytes per segment
};

// The sender's figures for a TCP socket (TCP_INFO on Linux); nullopt where the system has no
// such query (Windows) or it failed.
std::optional<SocketFigures> ReadSocketFigures(net::detail::SocketHandle socket);
// Caps the rate at which the socket sends (SO_MAX_PACING_RATE), in bytes per second; 0 lifts
// the cap. False where the system has no such cap (Windows) or refused it.
bool CapSendingRate(net::detail::SocketHandle socket, std::uint64_t bytes_per_second);

// The queue delay of figures when the path delivers rate bytes per second: the unsent data's
// (UnsentDelay) plus the path's. A rate of 0 (unknown) counts only the path's.
Clock::duration QueueDelay(const SocketFigures& figures, std::uint64_t rate);
Clock::duration UnsentDelay(const SocketFigures& figures, std::uint64_t rate);

}  // namespace vexlo::aqm
