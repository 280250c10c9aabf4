// The value that the interoperability checks exchange with other property-list implementations.
#pragma once

#include "common/plist/value.h"

namespace vexlo::plist {

// Every type the other implementations share with us (no null, no set): integers at each
// encoding boundary, reals, dates in whole seconds, ASCII and UTF-16 strings and keys, UIDs,
// empty and large data, nested and empty containers.
Value InteropValue();

}  // namespace vexlo::plist
