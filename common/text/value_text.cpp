// Floating-point default text form (shortest round-trip, as %v prints it).
#include "common/text/value_text.h"

#include <charconv>

namespace vexlo::text::detail {

std::string OfDouble(double d) {
  char buffer[64];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, d);
  return std::string(buffer, result.ptr);
}

}  // namespace vexlo::text::detail
