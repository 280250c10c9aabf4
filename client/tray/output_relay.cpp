// Line splitting of the output relay.
#include "client/tray/output_relay.h"

#include <string>
#include <vector>

namespace vexlo::tray {

void RelayLines(const ReadFunction& read, const std::function<void(std::string_view line)>& emit,
                const std::function<void()>& overlong) {
  std::vector<char> buffer(4096);
  std::string line;
  bool relaying = true;
  for (;;) {
    long count = read(buffer);
    if (count <= 0) break;
    if (!relaying) continue;  // drain only
    for (long i = 0; i < count && relaying; ++i) {
      char c = buffer[static_cast<std::size_t>(i)];
      if (c == '\n') {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        emit(line);
        line.clear();
        continue;
      }
      line += c;
      // One byte of room for a CR that a following LF would drop.
      if (line.size() > kMaxRelayLine + 1 || (line.size() == kMaxRelayLine + 1 && line.back() != '\r')) {
        relaying = false;
        line.clear();
        overlong();
      }
    }
  }
  if (relaying && !line.empty()) emit(line);
}

}  // namespace vexlo::tray
