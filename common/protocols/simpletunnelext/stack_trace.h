// Writes the current thread's call stack to standard error (for the catch-all handlers).
#pragma once

namespace vexlo::simpletunnelext {

void WriteStackTrace();

}  // namespace vexlo::simpletunnelext
