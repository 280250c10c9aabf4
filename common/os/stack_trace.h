// The calling thread's stack, for the catch-all handlers of the tasks.
#pragma once

#include <string>

namespace vexlo::os {

// "task stack:" and one tab-indented frame per line, innermost first; best effort (symbol
// names where the platform has them, return addresses on Windows, which ships no symbols).
std::string CaptureStackTrace();
// CaptureStackTrace() on standard error.
void WriteStackTrace();

}  // namespace vexlo::os
