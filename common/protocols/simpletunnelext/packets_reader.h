// Inside the message codec only: the one-pass reader of the packet path's messages, tried
// before the general binary reader.
#pragma once

#include "common/plist/binary_objects.h"
#include "common/protocols/simpletunnelext/message.h"

namespace vexlo::simpletunnelext {

// Reads a packets message laid down as our writer lays it down: one-byte references, the
// objects in numbering order one after the other from the top dictionary (object 0) on, its
// keys in declaration order, integers of at most eight bytes, an empty configuration, the
// packets, then any protocol numbers and device state. The offset table is read with its width
// fixed once instead of per object. False for anything else, with message's packets and
// protocols emptied and nothing spent; the object-by-object reading then takes the body. What
// is accepted here reads the same that way: every object is checked at the offset the table
// gives it, and the output budget is charged for each.
bool ReadPacketsMessage(plist::BinaryObjects& objects, TunnelMessage& message);

}  // namespace vexlo::simpletunnelext
