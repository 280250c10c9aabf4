// A fake TAP-Windows driver behind TapDeviceCalls, for the Windows adapter's tests: one adapter
// that answers the control requests, reads that stay pending until the host sends a packet,
// reads that the driver cancels (as at a power transition), short writes, and a device that
// goes away. Windows test builds only.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/tun/tap_device_windows.h"

namespace vexlo::tun {

class FakeTapDriver final : public TapDeviceCalls {
 public:
  static constexpr std::array<std::uint8_t, 6> kMac{0x00, 0xff, 0x3a, 0x10, 0x20, 0x30};
  static constexpr char kInstanceId[] = "{7A3C50F1-0D2B-4A0E-9E39-5C1D7A0B2E11}";

  // One TAP adapter, kInstanceId with component id "tap0901", whose interface is "Ethernet 3".
  FakeTapDriver();

  // Set-up, before the adapter is opened.
  void SetAdapterEntries(Result<std::vector<AdapterEntry>> entries);
  void FailOpen(const std::string& instance_id, std::uint32_t code);
  void FailControl(std::uint32_t control_code, std::uint32_t code);
  void SetInterfaceName(std::string name);  // empty: no interface has the adapter's MAC
  // Requests complete inside the starting call rather than pending first.
  void CompleteAtOnce(bool at_once);

  // The host's side. Thread-safe.
  // A packet the host sends: it completes the pending read, or waits for the next read.
  void Inject(std::vector<std::uint8_t> packet);
  // The driver cancels the pending read, if any, and fails the reads after it with
  // kErrorOperationAborted until count reads in all were cancelled.
  void CancelReads(std::size_t count);
  // Every write accepts at most bytes bytes.
  void AcceptAtMost(std::size_t bytes);
  // The device is gone: pending requests and every later one fail with code.
  void Remove(std::uint32_t code);

  // What the adapter did. Thread-safe.
  std::vector<std::wstring> OpenedPaths() const;
  std::vector<std::uint8_t> ControlInput(std::uint32_t control_code) const;
  std::vector<std::vector<std::uint8_t>> Written() const;
  std::size_t Reads() const;      // read requests started
  std::size_t Cancels() const;    // Cancel calls
  bool Closed() const;            // the handle was released
  std::size_t CallsAfterClose() const;
  std::size_t PendingAtClose() const;  // requests not yet finished when the handle was released
  // Waits until a read is pending with nothing to complete it; false at the timeout.
  bool WaitForPendingRead(std::chrono::milliseconds timeout) const;
  // Waits until count reads were started; false at the timeout.
  bool WaitForReads(std::size_t count, std::chrono::milliseconds timeout) const;

  // TapDeviceCalls
  Result<std::vector<AdapterEntry>> AdapterEntries() override;
  std::uint32_t Open(const std::wstring& path, DeviceHandle* device) override;
  std::uint32_t Read(DeviceHandle device, std::span<std::uint8_t> buffer, std::uint32_t* transferred,
                     _OVERLAPPED* overlapped) override;
  std::uint32_t Write(DeviceHandle device, std::span<const std::uint8_t> packet, std::uint32_t* transferred,
                      _OVERLAPPED* overlapped) override;
  std::uint32_t Control(DeviceHandle device, std::uint32_t code, std::span<const std::uint8_t> in,
                        std::span<std::uint8_t> out, std::uint32_t* transferred, _OVERLAPPED* overlapped) override;
  std::uint32_t Finish(DeviceHandle device, _OVERLAPPED* overlapped, std::uint32_t* transferred) override;
  void Cancel(DeviceHandle device, _OVERLAPPED* overlapped) override;
  std::uint32_t Close(DeviceHandle device) override;
  Result<std::string> InterfaceNameByMac(std::span<const std::uint8_t, 6> mac) override;

 private:
  struct Request {
    bool reading = false;
    std::span<std::uint8_t> buffer;  // a read's, the adapter's until Finish
    bool done = false;
    std::uint32_t code = 0;
    std::uint32_t transferred = 0;
  };
  // The outcome of a request that the driver has ready when it starts: answered at once, or
  // pending and completed in the same breath.
  std::uint32_t Answer(_OVERLAPPED* overlapped, std::uint32_t code, std::uint32_t n, std::uint32_t* transferred);
  void Complete(_OVERLAPPED* overlapped, Request& request, std::uint32_t code, std::uint32_t n);
  bool Usable(DeviceHandle device);  // counts a call after Close

  mutable std::mutex mutex_;  // guards everything below
  mutable std::condition_variable changed_;
  Result<std::vector<AdapterEntry>> entries_;
  std::map<std::string, std::uint32_t> open_errors_;
  std::map<std::uint32_t, std::uint32_t> control_errors_;
  std::map<std::uint32_t, std::vector<std::uint8_t>> control_inputs_;
  std::string interface_name_ = "Ethernet 3";
  bool at_once_ = false;
  std::deque<std::vector<std::uint8_t>> inbound_;
  std::size_t cancels_left_ = 0;
  std::size_t accept_at_most_ = SIZE_MAX;
  std::uint32_t removed_ = 0;
  std::map<_OVERLAPPED*, Request> requests_;
  std::vector<std::wstring> opened_;
  std::vector<std::vector<std::uint8_t>> written_;
  std::size_t reads_ = 0;
  std::size_t cancels_ = 0;
  bool open_ = false;
  bool closed_ = false;
  std::size_t calls_after_close_ = 0;
  std::size_t pending_at_close_ = 0;
};

}  // namespace vexlo::tun
