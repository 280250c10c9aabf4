// Used only inside the tunnel client: the device that ReportTunnel names.
#pragma once

#include <string>

namespace vexlo::client {

// The tunnel's device is open with this name and address ("198.18.0.2/24"). Thread-safe.
void ReportDevice(std::string interface, std::string address);
// The device is closed.
void ReportNoDevice();

}  // namespace vexlo::client
