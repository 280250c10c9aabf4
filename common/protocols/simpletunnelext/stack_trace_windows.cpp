// Stack traces on Windows: return addresses only (no symbol files are shipped).
#include <windows.h>

#include <cstdio>

#include "common/protocols/simpletunnelext/stack_trace.h"

namespace vexlo::simpletunnelext {

void WriteStackTrace() {
  void* frames[64];
  USHORT n = CaptureStackBackTrace(0, 64, frames, nullptr);
  for (USHORT i = 0; i < n; ++i) std::fprintf(stderr, "  #%u %p\n", static_cast<unsigned>(i), frames[i]);
  std::fflush(stderr);
}

}  // namespace vexlo::simpletunnelext
