// Windows: the TAP-Windows adapter (component id "tap0901" or "root\tap0901") in TUN mode, configured with netsh.
#include <windows.h>

#include <array>
#include <cstring>
#include <mutex>

#include "common/log/log.h"
#include "common/net/ipv4_address.h"
#include "common/os/system_error.h"
#include "common/sync/call_gate.h"
#include "common/os/utf16.h"
#include "common/tun/adapter_selection.h"
#include "common/tun/interface_commands.h"
#include "common/tun/tap_adapter.h"
#include "common/tun/tap_device_windows.h"

namespace vexlo::tun {
namespace {

using namespace std::chrono_literals;

// One request on the overlapped device handle, waited for. A wait that close_event (when
// given) ends first cancels the request; its outcome is then the driver's, normally
// kErrorOperationAborted. Answers 0 or the failure's code.
template <typename Start>
std::uint32_t Overlapped(TapDeviceCalls& calls, DeviceHandle device, HANDLE close_event, std::uint32_t* transferred,
                         Start start) {
  OVERLAPPED overlapped{};
  overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!overlapped.hEvent) return GetLastError();
  std::uint32_t code = start(&overlapped);
  if (code == kErrorIoPending) {
    HANDLE events[2] = {overlapped.hEvent, close_event};
    DWORD woke = WaitForMultipleObjects(close_event ? 2 : 1, events, FALSE, INFINITE);
    if (woke == WAIT_OBJECT_0 + 1) calls.Cancel(device, &overlapped);
    // Also after a cancel: the request still owns the buffer and the OVERLAPPED until it completes.
    code = calls.Finish(device, &overlapped, transferred);
  }
  CloseHandle(overlapped.hEvent);
  return code;
}

Error Control(TapDeviceCalls& calls, DeviceHandle device, std::uint32_t code, std::span<const std::uint8_t> in,
              std::span<std::uint8_t> out, std::uint32_t* returned = nullptr) {
  std::uint32_t n = 0;
  std::uint32_t failed = Overlapped(calls, device, nullptr, &n, [&](OVERLAPPED* overlapped) {
    return calls.Control(device, code, in, out, &n, overlapped);
  });
  if (failed) return os::SystemError("DeviceIoControl", failed);
  if (returned) *returned = n;
  return Error();
}

// Reads and writes are overlapped. Close signals close_event_, which every pending request
// waits on beside its own event; it then waits until no call is inside the device and only
// then closes the handle, so no call ever uses a closed (or reused) handle.
//
// A read that the driver cancels without a Close of ours (media disconnected, the machine
// going to sleep or waking up) is made again after the waits of retry_; a Close ends such a
// wait at once.
class TapWindowsAdapter final : public TapAdapter {
 public:
  TapWindowsAdapter(std::shared_ptr<TapDeviceCalls> calls, DeviceHandle device, HANDLE close_event, std::string name,
                    CancelledReadRetry retry)
      : calls_(std::move(calls)),
        device_(device),
        close_event_(close_event),
        name_(std::move(name)),
        retry_(std::move(retry)) {}
  ~TapWindowsAdapter() override {
    (void)Close();
    CloseHandle(close_event_);
  }

  Result<std::size_t> Read(std::span<std::uint8_t> packet) override {
    if (!gate_.Enter()) return Error::New("read on closed tap device");
    Result<std::size_t> result = ReadAgainAfterCancels(packet);
    gate_.Leave();
    return result;
  }

  Result<std::size_t> Write(std::span<const std::uint8_t> packet) override {
    if (!gate_.Enter()) return Error::New("write on closed tap device");
    std::uint32_t n = 0;
    std::uint32_t code = Overlapped(*calls_, device_, close_event_, &n, [&](OVERLAPPED* overlapped) {
      return calls_->Write(device_, packet, &n, overlapped);
    });
    gate_.Leave();
    if (code) return os::SystemError("write " + name_, code);
    return static_cast<std::size_t>(n);
  }

  Error Close() override {
    if (!gate_.Shut()) return Error();
    SetEvent(close_event_);
    gate_.WaitUntilEmpty();
    if (std::uint32_t code = calls_->Close(device_)) return os::SystemError("close " + name_, code);
    return Error();
  }

  std::string Name() const override { return name_; }

 private:
  bool Closing() const { return WaitForSingleObject(close_event_, 0) == WAIT_OBJECT_0; }

  Result<std::size_t> ReadAgainAfterCancels(std::span<std::uint8_t> packet) {
    for (std::size_t retries = 0;; ++retries) {
      std::uint32_t n = 0;
      std::uint32_t code = Overlapped(*calls_, device_, close_event_, &n, [&](OVERLAPPED* overlapped) {
        return calls_->Read(device_, packet, &n, overlapped);
      });
      if (code == 0) {
        if (retries > 0) log::Info("reading from ", name_, " again after ", retries, " cancelled reads");
        return static_cast<std::size_t>(n);
      }
      Error error = os::SystemError("read " + name_, code);
      if (code != kErrorOperationAborted || Closing()) return error;
      if (retries == retry_.waits.size()) {
        log::Warn("reads from ", name_, " still cancelled after ", retries, " retries");
        return error;
      }
      const std::chrono::milliseconds wait = retry_.waits[retries];
      log::Warn("read from ", name_, " cancelled by the driver (media disconnected or power transition), retrying in ",
                static_cast<std::int64_t>(wait.count()), " ms");
      if (WaitForSingleObject(close_event_, static_cast<DWORD>(wait.count())) == WAIT_OBJECT_0) return error;
    }
  }

  const std::shared_ptr<TapDeviceCalls> calls_;
  const DeviceHandle device_;
  const HANDLE close_event_;
  const std::string name_;
  const CancelledReadRetry retry_;
  sync::CallGate gate_;  // Read and Write calls using device_; Close shuts it
};

// Asks the driver for the MAC, connects the media and puts the adapter in TUN mode.
Result<std::string> ConfigureAdapter(TapDeviceCalls& calls, DeviceHandle device, const net::Cidr& network) {
  std::array<std::uint8_t, 6> mac{};
  if (Error error = Control(calls, device, kTapGetMac, {}, mac)) return error;
  // The driver's MTU is what the host sends at most; ours comes from the server.
  std::array<std::uint8_t, 4> mtu{};
  std::uint32_t returned = 0;
  if (Error error = Control(calls, device, kTapGetMtu, {}, mtu, &returned); error || returned != mtu.size()) {
    log::Debug("tap adapter MTU unknown: " + (error ? error.Message() : std::string("short answer")));
  } else {
    std::uint32_t value = 0;
    std::memcpy(&value, mtu.data(), mtu.size());
    log::Debug("tap adapter MTU: " + std::to_string(value));
  }
  std::array<std::uint8_t, 4> connected{1, 0, 0, 0};
  if (Error error = Control(calls, device, kTapSetMediaStatus, connected, connected)) return error;
  // Local address, network address, netmask: each four bytes in network order.
  net::IPv4Address subnet = net::IPv4Address::FromUint32(network.address.ToUint32() & network.mask.ToUint32());
  std::array<std::uint8_t, 12> tun{};
  std::memcpy(tun.data(), network.address.bytes.data(), 4);
  std::memcpy(tun.data() + 4, subnet.bytes.data(), 4);
  std::memcpy(tun.data() + 8, network.mask.bytes.data(), 4);
  if (Error error = Control(calls, device, kTapConfigTun, tun, tun)) return error;
  return calls.InterfaceNameByMac(mac);
}

// Opens and configures one adapter. The driver allows one open handle per adapter, so this
// fails while another program holds it, and also when the adapter is disabled.
Result<std::unique_ptr<TapAdapter>> OpenInstance(const std::shared_ptr<TapDeviceCalls>& calls,
                                                 const std::string& instance_id, const net::Cidr& network,
                                                 const CancelledReadRetry& retry) {
  std::wstring path = L"\\\\.\\Global\\" + os::Utf8ToWide(instance_id) + L".tap";
  DeviceHandle device = nullptr;
  if (std::uint32_t code = calls->Open(path, &device)) return os::SystemError("open " + os::WideToUtf8(path), code);
  auto name = ConfigureAdapter(*calls, device, network);
  HANDLE close_event = name ? CreateEventW(nullptr, TRUE, FALSE, nullptr) : nullptr;
  if (!name || !close_event) {
    DWORD code = GetLastError();
    calls->Close(device);
    return name ? os::SystemError("CreateEvent", code) : name.error();
  }
  return std::unique_ptr<TapAdapter>(
      std::make_unique<TapWindowsAdapter>(calls, device, close_event, std::move(*name), retry));
}

}  // namespace

CancelledReadRetry DefaultCancelledReadRetry() {
  // About six seconds in all: long enough for an adapter to come back after a resume, short
  // enough that a tunnel whose device is gone for good ends as a lost connection.
  return {{200ms, 400ms, 800ms, 1600ms, 3200ms}};
}

Result<std::unique_ptr<TapAdapter>> OpenTapAdapter(std::string_view network_cidr, std::shared_ptr<TapDeviceCalls> calls,
                                                   CancelledReadRetry retry) {
  auto network = net::ParseCidr(network_cidr);
  if (!network) return network.error();
  auto entries = calls->AdapterEntries();
  if (!entries) return entries.error();
  return OpenFirstAvailable(TapInstanceIds(*entries),
                            [&](const std::string& id) { return OpenInstance(calls, id, *network, retry); });
}

Result<std::unique_ptr<TapAdapter>> OpenTapAdapter(std::string_view network_cidr) {
  return OpenTapAdapter(network_cidr, NewWin32TapDeviceCalls(), DefaultCancelledReadRetry());
}

Result<std::vector<std::unique_ptr<TapAdapter>>> OpenTapAdapterQueues(std::string_view, std::size_t) {
  return Error::New("multi-queue TUN devices are Linux only");
}

}  // namespace vexlo::tun
