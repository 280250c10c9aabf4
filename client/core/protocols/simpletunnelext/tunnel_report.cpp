// The running tunnel's record: the device as the client last reported it, the routes and the
// counters as they are at the question.
#include "client/core/protocols/simpletunnelext/tunnel_report.h"

#include <mutex>

#include "client/core/protocols/simpletunnelext/reported_device.h"
#include "common/tun/counters.h"
#include "common/tun/tunnel.h"

namespace vexlo::client {
namespace {

struct Device {
  std::mutex mutex;  // guards interface and address
  std::string interface;
  std::string address;
};

Device& Reported() {
  static auto* device = new Device();  // never destroyed: a front end may ask while the process ends
  return *device;
}

std::int64_t Count(std::string_view name) {
  const tun::Counter* counter = tun::FindCounter(name);
  return counter ? counter->Count() : 0;
}

}  // namespace

void ReportDevice(std::string interface, std::string address) {
  Device& device = Reported();
  std::lock_guard lock(device.mutex);
  device.interface = std::move(interface);
  device.address = std::move(address);
}

void ReportNoDevice() { ReportDevice({}, {}); }

TunnelReport ReportTunnel() {
  TunnelReport report;
  {
    Device& device = Reported();
    std::lock_guard lock(device.mutex);
    report.Interface = device.interface;
    report.Address = device.address;
  }
  report.Routes = routingtable::ProcessTable().Entries();
  report.BytesIn = Count(tun::kBytesInCounter);
  report.BytesOut = Count(tun::kBytesOutCounter);
  report.PacketsIn = Count(tun::kPacketsInCounter);
  report.PacketsOut = Count(tun::kPacketsOutCounter);
  return report;
}

}  // namespace vexlo::client
