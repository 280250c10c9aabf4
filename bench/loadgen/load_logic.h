// The load generator's decisions, apart from its sockets: the retry schedule it shares with
// the real client and what each message of the server means for a tunnel. (The server's byte
// stream is cut into frames by the protocol's own FrameAssembler.)
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/errors/error.h"
#include "common/protocols/simpletunnelext/message.h"

namespace vexlo::loadgen {

// The wait before the next attempt after `failures` attempts in a row ended without a tunnel
// (1 for the first retry): 2 s, doubled each time up to 256 s, spread by up to a quarter
// either way by unit (uniform in [0, 1): 0 gives three quarters of the delay, towards 1 five
// quarters), as the client spreads its retries so that a fleet does not come back in one wave.
std::chrono::milliseconds RetryDelay(int failures, double unit);

// How an attempt or a tunnel stands after one message of the server.
enum class Verdict {
  kWait,       // nothing changes (a ping, packets, an unknown command)
  kConnected,  // the open result accepted the tunnel
  kRefused,    // the open result refused it with a code: the client gives up for good
  kBusy,       // the close message before the open result: the server cannot take it now
  kClosed,     // the close message on an open tunnel: reconnect on the schedule
};
Verdict Judge(const simpletunnelext::TunnelMessage& message, bool opened);

}  // namespace vexlo::loadgen
