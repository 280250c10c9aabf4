// Inside the message codec only: the direct binary reader of tunnel messages, used by the
// frame reader.
#pragma once

#include <cstdint>
#include <span>

#include "common/protocols/simpletunnelext/message.h"

namespace vexlo::simpletunnelext {

// Fills message from a binary body of the shape our writer produces (known keys, values of
// their fields' types, ASCII strings), with packets as views into body. Returns false, with
// message partly filled, for anything else; the caller then decodes through the Value tree,
// which gives the same result for every body this accepts.
bool DecodeBinaryMessage(std::span<const std::uint8_t> body, TunnelMessage& message);

}  // namespace vexlo::simpletunnelext
