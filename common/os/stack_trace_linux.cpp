// The calling thread's stack through glibc's backtrace.
#include <execinfo.h>

#include <cstdlib>

#include "common/os/stack_trace.h"

namespace vexlo::os {

std::string CaptureStackTrace() {
  void* frames[128];
  int count = backtrace(frames, 128);
  char** symbols = backtrace_symbols(frames, count);
  std::string out = "task stack:\n";
  for (int i = 0; i < count; ++i) {
    out += "\t";
    out += symbols ? symbols[i] : "?";
    out += "\n";
  }
  std::free(symbols);
  return out;
}

}  // namespace vexlo::os
