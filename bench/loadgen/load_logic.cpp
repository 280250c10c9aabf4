#include "bench/loadgen/load_logic.h"

#include <algorithm>
#include <cstring>

#include "client/core/service/service.h"

namespace vexlo::loadgen {

namespace ste = simpletunnelext;

std::chrono::milliseconds RetryDelay(int failures, double unit) {
  constexpr std::int64_t kFirst = 2;
  constexpr std::int64_t kLast = 256;
  std::int64_t seconds = kFirst;
  for (int i = 1; i < failures && seconds < kLast; ++i) seconds *= 2;
  return service::SpreadDelay(std::chrono::seconds(std::min(seconds, kLast)), unit);  // as the client spreads it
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
