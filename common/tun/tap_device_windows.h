// The Windows TAP adapter's calls into the system, behind one small interface: the adapter
// look-up (registry and interface list) and overlapped I/O on the device handle. The real
// calls are Win32's (tap_device_windows.cpp); tests drive the adapter against a fake driver
// (fake_tap_driver_windows.h). Windows builds only.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/error.h"
#include "common/tun/adapter_selection.h"
#include "common/tun/tap_adapter.h"

struct _OVERLAPPED;  // <windows.h>'s OVERLAPPED, kept out of this header

namespace vexlo::tun {

// A device handle as Win32 hands it out (HANDLE).
using DeviceHandle = void*;

// Win32 error codes the adapter tells apart (the values of <winerror.h>).
inline constexpr std::uint32_t kErrorFileNotFound = 2;
inline constexpr std::uint32_t kErrorGenFailure = 31;
inline constexpr std::uint32_t kErrorDeviceNotConnected = 1167;
inline constexpr std::uint32_t kErrorOperationAborted = 995;
inline constexpr std::uint32_t kErrorIoPending = 997;

// The driver's control codes: CTL_CODE(FILE_DEVICE_UNKNOWN, function, METHOD_BUFFERED,
// FILE_ANY_ACCESS), computed here rather than taken from a driver header.
constexpr std::uint32_t TapControlCode(std::uint32_t function) {
  constexpr std::uint32_t kFileDeviceUnknown = 0x00000022;
  return (kFileDeviceUnknown << 16) | (function << 2);
}
inline constexpr std::uint32_t kTapGetMac = TapControlCode(1);
inline constexpr std::uint32_t kTapGetMtu = TapControlCode(3);
inline constexpr std::uint32_t kTapSetMediaStatus = TapControlCode(6);
inline constexpr std::uint32_t kTapConfigTun = TapControlCode(10);
static_assert(kTapGetMac == 0x00220004 && kTapGetMtu == 0x0022000c && kTapSetMediaStatus == 0x00220018 &&
              kTapConfigTun == 0x00220028);

// Each I/O call starts one request on an overlapped handle and answers as Win32 does, with the
// error code in place of the last-error value: 0 when it completed at once (the byte count in
// *transferred), kErrorIoPending when it completes later (then the request's event is
// signalled, and Finish gives its outcome), or the failure's code. The OVERLAPPED belongs to
// the caller and stays valid until Finish has returned. Calls may come from several tasks at
// once; Cancel and Finish may run while another task starts a request.
class TapDeviceCalls {
 public:
  virtual ~TapDeviceCalls() = default;

  // Every entry under the network adapter class key that has a component id.
  virtual Result<std::vector<AdapterEntry>> AdapterEntries() = 0;
  // Opens the device at path for overlapped reading and writing; 0 or the failure's code.
  virtual std::uint32_t Open(const std::wstring& path, DeviceHandle* device) = 0;
  virtual std::uint32_t Read(DeviceHandle device, std::span<std::uint8_t> buffer, std::uint32_t* transferred,
                             _OVERLAPPED* overlapped) = 0;
  virtual std::uint32_t Write(DeviceHandle device, std::span<const std::uint8_t> packet, std::uint32_t* transferred,
                              _OVERLAPPED* overlapped) = 0;
  virtual std::uint32_t Control(DeviceHandle device, std::uint32_t code, std::span<const std::uint8_t> in,
                                std::span<std::uint8_t> out, std::uint32_t* transferred, _OVERLAPPED* overlapped) = 0;
  // Waits until a pending request has completed (a cancelled one completes with
  // kErrorOperationAborted) and answers its outcome as the starting call would have.
  virtual std::uint32_t Finish(DeviceHandle device, _OVERLAPPED* overlapped, std::uint32_t* transferred) = 0;
  // Asks the driver to cancel a pending request; it completes soon after.
  virtual void Cancel(DeviceHandle device, _OVERLAPPED* overlapped) = 0;
  // Releases the handle; nothing may use it afterwards. 0 or the failure's code.
  virtual std::uint32_t Close(DeviceHandle device) = 0;
  // The friendly name of the host interface whose hardware address is mac.
  virtual Result<std::string> InterfaceNameByMac(std::span<const std::uint8_t, 6> mac) = 0;
};

// The Win32 calls.
std::shared_ptr<TapDeviceCalls> NewWin32TapDeviceCalls();

// How long a reader waits before it reads again after the driver cancelled its read without a
// Close of ours, one entry per retry. The driver cancels pending reads while the media is
// disconnected and while the machine goes to sleep or wakes up; a read that succeeds starts
// the count afresh, and a cancel after the last retry ends the reader with the driver's error.
struct CancelledReadRetry {
  std::vector<std::chrono::milliseconds> waits;
};
CancelledReadRetry DefaultCancelledReadRetry();

// OpenTapAdapter over the given calls.
Result<std::unique_ptr<TapAdapter>> OpenTapAdapter(std::string_view network_cidr, std::shared_ptr<TapDeviceCalls> calls,
                                                   CancelledReadRetry retry);

}  // namespace vexlo::tun
