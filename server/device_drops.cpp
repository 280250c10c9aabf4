// DeviceDrops: read from the kernel's per-namespace device table.
#include "server/device_drops.h"

#include <charconv>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace vexlo::server {
namespace {

// The table's columns after "name:": receive bytes, packets, errs, drop, fifo, frame,
// compressed, multicast; transmit bytes, packets, errs, drop, ...
constexpr std::size_t kRxDrop = 3;
// Eight receive columns come first, so the transmit drop is 8 + 3.
constexpr std::size_t kTxDrop = 11;
constexpr std::size_t kColumns = 16;

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

}  // namespace

// Takes the first line whose name matches and returns from there, with the drops or an error;
// later lines are not looked at.
Result<DeviceDrops> ParseDeviceDrops(std::string_view text, std::string_view device) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // The last line may lack a newline. Without this case npos + 1 would wrap to 0 and the same
    // line would be read for ever.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    const std::size_t colon = line.find(':');
    // Skips the heading lines, which have no colon. The whole name is compared, so "tun1" does not
    // match the line of "tun10".
    if (colon == std::string_view::npos || Trim(line.substr(0, colon)) != device) continue;
    std::vector<std::uint64_t> columns;
    std::string_view rest = line.substr(colon + 1);
    while (!(rest = Trim(rest)).empty()) {
      const std::size_t space = rest.find_first_of(" \t");
      const std::string_view field = rest.substr(0, space);
      std::uint64_t value = 0;
      auto [ptr, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
      // A field must be a number to its last character and fit 64 bits; otherwise reading stops
      // and the columns so far are judged below.
      if (ec != std::errc() || ptr != field.data() + field.size()) break;
      columns.push_back(value);
      rest = space == std::string_view::npos ? std::string_view() : rest.substr(space);
    }
    if (columns.size() < kColumns) return Error::New("unreadable counters of device " + std::string(device));
    // In the order of DeviceDrops: tx first, then rx.
    return DeviceDrops{columns[kTxDrop], columns[kRxDrop]};
  }
  return Error::New("no device " + std::string(device) + " in the device table");
}

Result<DeviceDrops> ReadDeviceDrops(std::string_view device) {
  // The calling thread's namespace: /proc/self/net would be the main thread's.
  std::ifstream file("/proc/thread-self/net/dev");
  if (!file) return Error::New("cannot read /proc/thread-self/net/dev");
  std::ostringstream text;
  // Streams to the end, as files under /proc report no useful size beforehand.
  text << file.rdbuf();
  return ParseDeviceDrops(text.str(), device);
}

}  // namespace vexlo::server
