// Reading one frame from a connection with a blocking read, for tests and tools that speak
// the protocol by hand.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/errors/error.h"
#include "common/net/conn.h"

namespace vexlo::simpletunnelext {

// Reads one frame from conn and returns its body in a buffer of exactly the body's length.
// Every read gets a deadline of read_timeout from the moment it starts. Failures are logged
// at Error as the session logs them; the returned error is the one the session closes with:
//   the read error itself (ErrEOF when the stream ended before a frame began),
//   "invalid packet length size: %d" when the stream ended inside the 4-byte header,
//   "excessive size packet: %d" when the body length exceeds kMaxBodyLength.
// Blocks; returns at once with ErrClosed once conn is closed.
Result<std::shared_ptr<std::vector<std::uint8_t>>> ReadFrame(net::Conn& conn,
                                                             std::chrono::steady_clock::duration read_timeout);

}  // namespace vexlo::simpletunnelext
