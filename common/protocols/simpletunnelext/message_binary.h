// The direct binary reader and the in-place writer of tunnel messages, shared by the message
// codec's source files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/protocols/simpletunnelext/message.h"

namespace vexlo::simpletunnelext {

// Fills message from a binary body of the shape our writer produces (known keys, values of
// their fields' types, ASCII strings), with packets as views into body. Returns false, with
// message partly filled, for anything else; the caller then decodes through the Value tree,
// which gives the same result for every body this accepts.
bool DecodeBinaryMessage(std::span<const std::uint8_t> body, TunnelMessage& message);

// Writes the body of message into buffer from index at and returns its length. The bytes are
// AppendMessage's. buffer keeps its size when the body fits in it, so what lies past the body is
// left from earlier use; otherwise it grows to end with the body (only the growth is
// zero-filled), or, for the rare bodies not of the packets layout, is cut back to at and ends
// with the body.
std::size_t WriteMessageOver(const TunnelMessage& message, std::vector<std::uint8_t>& buffer, std::size_t at);

}  // namespace vexlo::simpletunnelext
