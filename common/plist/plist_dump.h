// A canonical one-line text of a value, for tests and the interoperability tool. It prints
// data bytes, so it is never used for logging.
#pragma once

#include <iosfwd>
#include <string>

#include "common/plist/value.h"

namespace vexlo::plist {

// null, true, false, int:<decimal>, real:<hex of the IEEE bits>, date:<hex of the IEEE bits>,
// data:<hex>, str:<hex of the UTF-8>, uid:<decimal>, [a,b], set[a,b], {<key hex>=value;...}
// with dictionary keys sorted by their bytes, so that key order does not matter.
std::string Dump(const Value& v);

// Lets GoogleTest print values in failure messages.
void PrintTo(const Value& v, std::ostream* os);

}  // namespace vexlo::plist
