// Local time for log lines on Windows.
#include <ctime>

#include "common/log/line_format.h"

namespace vexlo::log {

std::tm LocalNow() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_s(&local, &now);
  return local;
}

}  // namespace vexlo::log
