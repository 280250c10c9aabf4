// Windows: the TAP-Windows adapter (component id "tap0901" or "root\tap0901") in TUN mode, configured with netsh.
#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>

#include <array>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "common/tun/adapter_selection.h"
#include "common/tun/interface_commands.h"
#include "common/tun/ipv4_address.h"
#include "common/tun/tap_adapter.h"
#include "common/tun/windows_text.h"

namespace vexlo::tun {
namespace {

// The driver's control codes: CTL_CODE(FILE_DEVICE_UNKNOWN, function, METHOD_BUFFERED,
// FILE_ANY_ACCESS), computed here rather than taken from a driver header.
constexpr DWORD TapControlCode(DWORD function) {
  constexpr DWORD kFileDeviceUnknown = 0x00000022;
  constexpr DWORD kMethodBuffered = 0;
  constexpr DWORD kFileAnyAccess = 0;
  return (kFileDeviceUnknown << 16) | (kFileAnyAccess << 14) | (function << 2) | kMethodBuffered;
}
constexpr DWORD kTapGetMac = TapControlCode(1);
constexpr DWORD kTapSetMediaStatus = TapControlCode(6);
constexpr DWORD kTapConfigTun = TapControlCode(10);
static_assert(kTapGetMac == 0x00220004 && kTapSetMediaStatus == 0x00220018 && kTapConfigTun == 0x00220028);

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

// Every entry under the network adapter class key that has a component id.
Result<std::vector<AdapterEntry>> ReadAdapterEntries() {
  RegistryKey adapters;
  LSTATUS status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kAdapterClassKey, 0, KEY_READ, adapters.out());
  if (status != ERROR_SUCCESS) {
    return Error::New("Failed to open the adapter registry, TAP driver may be not installed, " +
                      SystemMessage(static_cast<std::uint32_t>(status)));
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
    entries.push_back({WideToUtf8(component), WideToUtf8(ReadString(adapter.get(), L"NetCfgInstanceId"))});
  }
  return entries;
}

// One control request on the overlapped device handle, waited for.
Error Control(HANDLE device, DWORD code, const void* in, DWORD in_size, void* out, DWORD out_size, DWORD* returned) {
  OVERLAPPED overlapped{};
  overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!overlapped.hEvent) return SystemError("CreateEvent", GetLastError());
  DWORD n = 0;
  BOOL ok = DeviceIoControl(device, code, const_cast<void*>(in), in_size, out, out_size, &n, &overlapped);
  if (!ok && GetLastError() == ERROR_IO_PENDING) ok = GetOverlappedResult(device, &overlapped, &n, TRUE);
  DWORD error = ok ? 0 : GetLastError();
  CloseHandle(overlapped.hEvent);
  if (!ok) return SystemError("DeviceIoControl", error);
  if (returned) *returned = n;
  return Error();
}

// The friendly name of the interface whose hardware address is mac.
Result<std::string> InterfaceNameByMac(const std::array<BYTE, 6>& mac) {
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buffer;
  ULONG result = ERROR_BUFFER_OVERFLOW;
  for (int attempt = 0; attempt < 3 && result == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buffer.resize(size);
    result = GetAdaptersAddresses(AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST, nullptr,
                                  reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
  }
  if (result == NO_ERROR) {
    for (auto* adapter = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); adapter; adapter = adapter->Next) {
      if (adapter->PhysicalAddressLength == mac.size() &&
          std::memcmp(adapter->PhysicalAddress, mac.data(), mac.size()) == 0) {
        return WideToUtf8(adapter->FriendlyName);
      }
    }
  }
  return Error::New("Failed to find the name of interface");
}

// Reads and writes are overlapped. Close signals close_event_, which a blocked Read waits on
// beside its own I/O event; it then waits until no call is inside the device and only then
// closes the handle, so no call ever uses a closed (or reused) handle.
class TapWindowsAdapter final : public TapAdapter {
 public:
  TapWindowsAdapter(HANDLE device, HANDLE close_event, std::string name)
      : device_(device), close_event_(close_event), name_(std::move(name)) {}
  ~TapWindowsAdapter() override {
    (void)Close();
    CloseHandle(close_event_);
  }

  Result<std::size_t> Read(std::span<std::uint8_t> packet) override {
    if (!Enter()) return Error::New("read on closed tap device");
    Result<std::size_t> result = Transfer(packet.data(), packet.size(), /*reading=*/true);
    Leave();
    return result;
  }

  Result<std::size_t> Write(std::span<const std::uint8_t> packet) override {
    if (!Enter()) return Error::New("write on closed tap device");
    Result<std::size_t> result = Transfer(const_cast<std::uint8_t*>(packet.data()), packet.size(), /*reading=*/false);
    Leave();
    return result;
  }

  Error Close() override {
    std::unique_lock lock(mutex_);
    if (closed_) return Error();
    closed_ = true;
    SetEvent(close_event_);
    idle_.wait(lock, [&] { return inside_ == 0; });
    if (!CloseHandle(device_)) return SystemError("close " + name_, GetLastError());
    return Error();
  }

  std::string Name() const override { return name_; }

 private:
  bool Enter() {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    ++inside_;
    return true;
  }
  void Leave() {
    std::lock_guard lock(mutex_);
    if (--inside_ == 0) idle_.notify_all();
  }

  Result<std::size_t> Transfer(std::uint8_t* data, std::size_t size, bool reading) {
    OVERLAPPED overlapped{};
    overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!overlapped.hEvent) return SystemError("CreateEvent", GetLastError());
    DWORD n = 0;
    BOOL ok = reading ? ReadFile(device_, data, static_cast<DWORD>(size), &n, &overlapped)
                      : WriteFile(device_, data, static_cast<DWORD>(size), &n, &overlapped);
    if (!ok && GetLastError() == ERROR_IO_PENDING) {
      HANDLE events[2] = {overlapped.hEvent, close_event_};
      DWORD woke = WaitForMultipleObjects(reading ? 2 : 1, events, FALSE, INFINITE);
      if (woke == WAIT_OBJECT_0 + 1) CancelIoEx(device_, &overlapped);
      ok = GetOverlappedResult(device_, &overlapped, &n, TRUE);
    }
    DWORD error = ok ? 0 : GetLastError();
    CloseHandle(overlapped.hEvent);
    if (!ok) return SystemError(reading ? "read " + name_ : "write " + name_, error);
    return static_cast<std::size_t>(n);
  }

  const HANDLE device_;
  const HANDLE close_event_;
  const std::string name_;
  std::mutex mutex_;  // guards closed_ and inside_
  std::condition_variable idle_;
  bool closed_ = false;
  int inside_ = 0;  // Read and Write calls currently using device_
};

// Asks the driver for the MAC, connects the media and puts the adapter in TUN mode.
Result<std::string> ConfigureAdapter(HANDLE device, const Cidr& network) {
  std::array<BYTE, 6> mac{};
  DWORD returned = 0;
  if (Error error = Control(device, kTapGetMac, nullptr, 0, mac.data(), mac.size(), &returned)) return error;
  ULONG connected = 1;
  if (Error error = Control(device, kTapSetMediaStatus, &connected, sizeof connected, &connected, sizeof connected,
                            nullptr)) {
    return error;
  }
  // Local address, network address, netmask: each four bytes in network order.
  IPv4Address subnet = IPv4Address::FromUint32(network.address.ToUint32() & network.mask.ToUint32());
  std::array<std::uint8_t, 12> tun{};
  std::memcpy(tun.data(), network.address.bytes.data(), 4);
  std::memcpy(tun.data() + 4, subnet.bytes.data(), 4);
  std::memcpy(tun.data() + 8, network.mask.bytes.data(), 4);
  if (Error error = Control(device, kTapConfigTun, tun.data(), tun.size(), tun.data(), tun.size(), nullptr)) {
    return error;
  }
  return InterfaceNameByMac(mac);
}

// Opens and configures one adapter. The driver allows one open handle per adapter, so this
// fails while another program holds it, and also when the adapter is disabled.
Result<std::unique_ptr<TapAdapter>> OpenInstance(const std::string& instance_id, const Cidr& network) {
  std::wstring path = L"\\\\.\\Global\\" + Utf8ToWide(instance_id) + L".tap";
  HANDLE device = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_SYSTEM | FILE_FLAG_OVERLAPPED, nullptr);
  if (device == INVALID_HANDLE_VALUE) return SystemError("open " + WideToUtf8(path), GetLastError());
  auto name = ConfigureAdapter(device, network);
  HANDLE close_event = name ? CreateEventW(nullptr, TRUE, FALSE, nullptr) : nullptr;
  if (!name || !close_event) {
    DWORD code = GetLastError();
    CloseHandle(device);
    return name ? SystemError("CreateEvent", code) : name.error();
  }
  return std::unique_ptr<TapAdapter>(std::make_unique<TapWindowsAdapter>(device, close_event, std::move(*name)));
}

}  // namespace

Result<std::unique_ptr<TapAdapter>> OpenTapAdapter(std::string_view network_cidr) {
  auto network = ParseCidr(network_cidr);
  if (!network) return network.error();
  auto entries = ReadAdapterEntries();
  if (!entries) return entries.error();
  return OpenFirstAvailable(TapInstanceIds(*entries),
                            [&](const std::string& id) { return OpenInstance(id, *network); });
}

std::shared_ptr<InterfaceCommands> NewPlatformInterfaceCommands() { return NewNetshInterfaceCommands(); }

}  // namespace vexlo::tun
