// Stack traces on Linux through glibc's backtrace.
#include <execinfo.h>
#include <unistd.h>

#include "common/protocols/simpletunnelext/stack_trace.h"

namespace vexlo::simpletunnelext {

void WriteStackTrace() {
  void* frames[64];
  int n = backtrace(frames, 64);
  backtrace_symbols_fd(frames, n, STDERR_FILENO);
}

}  // namespace vexlo::simpletunnelext
