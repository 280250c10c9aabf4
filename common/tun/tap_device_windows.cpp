// The TAP adapter's calls into Win32: the registry, the interface list and overlapped device I/O.
#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/os/network_interfaces.h"
#include "common/os/system_error.h"
#include "common/os/utf16.h"
#include "common/tun/tap_device_windows.h"

namespace vexlo::tun {
namespace {

static_assert(kErrorFileNotFound == ERROR_FILE_NOT_FOUND && kErrorGenFailure == ERROR_GEN_FAILURE &&
              kErrorDeviceNotConnected == ERROR_DEVICE_NOT_CONNECTED &&
              kErrorOperationAborted == ERROR_OPERATION_ABORTED && kErrorIoPending == ERROR_IO_PENDING);

constexpr wchar_t kAdapterClassKey[] =
    L"SYSTEM\\CurrentControlSet\\Control\\Class\\{4D36E972-E325-11CE-BFC1-08002BE10318}";

class RegistryKey {
 public:
  RegistryKey() = default;
  ~RegistryKey() {
    if (key_) RegCloseKey(key_);
  }
  RegistryKey(const RegistryKey&) = delete;
  RegistryKey& operator=(const RegistryKey&) = delete;
  HKEY* out() { return &key_; }
  HKEY get() const { return key_; }

 private:
  HKEY key_ = nullptr;
};

// A REG_SZ value, or empty when it is missing or of another type.
std::wstring ReadString(HKEY key, const wchar_t* name) {
  DWORD type = 0;
  DWORD size = 0;
  if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS || type != REG_SZ) return {};
  std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
  if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(value.data()), &size) != ERROR_SUCCESS) {
    return {};
  }
  value.resize(wcsnlen(value.c_str(), value.size()));
  return value;
}

// The code of a call that answered FALSE: pending or failed.
std::uint32_t Outcome(BOOL ok, DWORD n, std::uint32_t* transferred) {
  if (!ok) return GetLastError();
  *transferred = n;
  return 0;
}

class Win32TapDeviceCalls final : public TapDeviceCalls {
 public:
  Result<std::vector<AdapterEntry>> AdapterEntries() override {
    RegistryKey adapters;
    LSTATUS status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kAdapterClassKey, 0, KEY_READ, adapters.out());
    if (status != ERROR_SUCCESS) {
      return Error::New("Failed to open the adapter registry, TAP driver may be not installed, " +
                        os::ErrorText(static_cast<std::uint32_t>(status)));
    }
    std::vector<AdapterEntry> entries;
    for (DWORD index = 0;; ++index) {
      wchar_t name[256];
      DWORD name_size = 256;
      status = RegEnumKeyExW(adapters.get(), index, name, &name_size, nullptr, nullptr, nullptr, nullptr);
      if (status == ERROR_NO_MORE_ITEMS) break;
      if (status != ERROR_SUCCESS) continue;
      RegistryKey adapter;
      if (RegOpenKeyExW(adapters.get(), name, 0, KEY_READ, adapter.out()) != ERROR_SUCCESS) continue;
      std::wstring component = ReadString(adapter.get(), L"ComponentId");
      if (component.empty()) continue;
      entries.push_back({os::WideToUtf8(component), os::WideToUtf8(ReadString(adapter.get(), L"NetCfgInstanceId"))});
    }
    return entries;
  }

  std::uint32_t Open(const std::wstring& path, DeviceHandle* device) override {
    HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_SYSTEM | FILE_FLAG_OVERLAPPED, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return GetLastError();
    *device = handle;
    return 0;
  }

  std::uint32_t Read(DeviceHandle device, std::span<std::uint8_t> buffer, std::uint32_t* transferred,
                     _OVERLAPPED* overlapped) override {
    DWORD n = 0;
    BOOL ok = ReadFile(device, buffer.data(), static_cast<DWORD>(buffer.size()), &n, overlapped);
    return Outcome(ok, n, transferred);
  }

  std::uint32_t Write(DeviceHandle device, std::span<const std::uint8_t> packet, std::uint32_t* transferred,
                      _OVERLAPPED* overlapped) override {
    DWORD n = 0;
    BOOL ok = WriteFile(device, packet.data(), static_cast<DWORD>(packet.size()), &n, overlapped);
    return Outcome(ok, n, transferred);
  }

  std::uint32_t Control(DeviceHandle device, std::uint32_t code, std::span<const std::uint8_t> in,
                        std::span<std::uint8_t> out, std::uint32_t* transferred, _OVERLAPPED* overlapped) override {
    DWORD n = 0;
    BOOL ok = DeviceIoControl(device, code, const_cast<std::uint8_t*>(in.data()), static_cast<DWORD>(in.size()),
                              out.data(), static_cast<DWORD>(out.size()), &n, overlapped);
    return Outcome(ok, n, transferred);
  }

  std::uint32_t Finish(DeviceHandle device, _OVERLAPPED* overlapped, std::uint32_t* transferred) override {
    DWORD n = 0;
    BOOL ok = GetOverlappedResult(device, overlapped, &n, TRUE);
    return Outcome(ok, n, transferred);
  }

  void Cancel(DeviceHandle device, _OVERLAPPED* overlapped) override { CancelIoEx(device, overlapped); }

  std::uint32_t Close(DeviceHandle device) override { return CloseHandle(device) ? 0 : GetLastError(); }

  Result<std::string> InterfaceNameByMac(std::span<const std::uint8_t, 6> mac) override {
    if (auto interfaces = os::NetworkInterfaces()) {
      for (const os::NetworkInterface& entry : *interfaces) {
        if (std::equal(entry.HardwareAddress.begin(), entry.HardwareAddress.end(), mac.begin(), mac.end())) {
          return entry.Name;
        }
      }
    }
    return Error::New("Failed to find the name of interface");
  }
};

}  // namespace

std::shared_ptr<TapDeviceCalls> NewWin32TapDeviceCalls() { return std::make_shared<Win32TapDeviceCalls>(); }

}  // namespace vexlo::tun
