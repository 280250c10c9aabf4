// The system's network interfaces as its adapter list gives them. Windows builds only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/errors/error.h"

namespace vexlo::os {

struct NetworkInterface {
  std::int64_t Index = 0;
  std::string Name;                      // the friendly name ("Ethernet 3")
  std::vector<std::uint8_t> HardwareAddress;  // empty when it has none
};

// Every interface (GetAdaptersAddresses), or the system's error.
Result<std::vector<NetworkInterface>> NetworkInterfaces();

}  // namespace vexlo::os
