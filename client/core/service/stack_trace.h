// The calling thread's stack as text, for the service loop's crash handler.
#pragma once

#include <string>

namespace vexlo::service {

// One frame per line, innermost first; best effort (symbol names where the platform has them).
std::string CaptureStackTrace();

}  // namespace vexlo::service
