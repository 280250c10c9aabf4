// Inside the message codec only: the in-place writer of tunnel messages, used by the frame
// writer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/protocols/simpletunnelext/message.h"

namespace vexlo::simpletunnelext {

// Writes the body of message into buffer from index at and returns its length. The bytes are
// AppendMessage's. buffer keeps its size when the body fits in it, so what lies past the body is
// left from earlier use; otherwise it grows to end with the body (only the growth is
// zero-filled), or, for the rare bodies not of the packets layout, is cut back to at and ends
// with the body.
std::size_t WriteMessageOver(const TunnelMessage& message, std::vector<std::uint8_t>& buffer, std::size_t at);

}  // namespace vexlo::simpletunnelext
