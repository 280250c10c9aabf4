// The adapter list through GetAdaptersAddresses, whose buffer may need to grow between calls.
#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>

#include "common/os/network_interfaces.h"
#include "common/os/system_error.h"
#include "common/os/utf16.h"

namespace vexlo::os {

Result<std::vector<NetworkInterface>> NetworkInterfaces() {
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buffer;
  ULONG result = ERROR_BUFFER_OVERFLOW;
  // The list may grow between the call that sizes the buffer and the next one.
  for (int attempt = 0; attempt < 3 && result == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buffer.resize(size);
    result = GetAdaptersAddresses(AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST, nullptr,
                                  reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
  }
  if (result != NO_ERROR) return SystemError("GetAdaptersAddresses", result);
  std::vector<NetworkInterface> interfaces;
  for (auto* adapter = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); adapter; adapter = adapter->Next) {
    NetworkInterface& entry = interfaces.emplace_back();
    entry.Index = static_cast<std::int64_t>(adapter->IfIndex);
    entry.Name = WideToUtf8(adapter->FriendlyName);
    entry.HardwareAddress.assign(adapter->PhysicalAddress, adapter->PhysicalAddress + adapter->PhysicalAddressLength);
  }
  return interfaces;
}

}  // namespace vexlo::os
