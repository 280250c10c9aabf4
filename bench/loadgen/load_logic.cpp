#include "bench/loadgen/load_logic.h"

#include <algorithm>
#include <cstring>

namespace vexlo::loadgen {

namespace ste = simpletunnelext;

std::chrono::milliseconds RetryDelay(int failures, double unit) {
  constexpr std::int64_t kFirstMs = 2000;
  constexpr std::int64_t kLastMs = 256000;
  std::int64_t ms = kFirstMs;
  for (int i = 1; i < failures && ms < kLastMs; ++i) ms *= 2;
  ms = std::min(ms, kLastMs);
  if (!(unit >= 0.0)) unit = 0.0;  // NaN too
  unit = std::min(unit, 1.0);
  return std::chrono::milliseconds(static_cast<std::int64_t>(static_cast<double>(ms) * (0.75 + 0.5 * unit) + 0.5));
}

Verdict Judge(const ste::TunnelMessage& message, bool opened) {
  switch (message.Command) {
    case ste::TunnelCommandClose:
      return opened ? Verdict::kClosed : Verdict::kBusy;
    case ste::TunnelCommandOpenResult:
      if (opened) return Verdict::kWait;  // a second result changes nothing
      return message.ResultCode == ste::TunnelOpenResultSuccess ? Verdict::kConnected : Verdict::kRefused;
    default:
      return Verdict::kWait;
  }
}

}  // namespace vexlo::loadgen
