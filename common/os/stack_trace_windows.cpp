// The calling thread's stack as return addresses (no symbol files ship with the client).
#include <windows.h>

#include <cstdio>

#include "common/os/stack_trace.h"

namespace vexlo::os {

std::string CaptureStackTrace() {
  void* frames[62];
  USHORT count = CaptureStackBackTrace(0, 62, frames, nullptr);
  std::string out = "task stack:\n";
  for (USHORT i = 0; i < count; ++i) {
    char line[40];
    std::snprintf(line, sizeof(line), "\t%p\n", frames[i]);
    out += line;
  }
  return out;
}

}  // namespace vexlo::os
