// Windows: the host's reports from the IP Helper's change notifications (routes, interfaces,
// unicast addresses) and from the power manager's suspend/resume callback, its state from the
// IP Helper's tables.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <netioapi.h>

#include <cstring>
#include <map>

#include "client/core/pathwatch/path_watch.h"
#include "client/core/pathwatch/signals.h"
#include "common/os/system_error.h"
#include "common/os/utf16.h"

// The callback form of RegisterSuspendResumeNotification, as the SDK declares it in powrprof.h.
#ifndef DEVICE_NOTIFY_CALLBACK
#define DEVICE_NOTIFY_CALLBACK 2
// Callbacks from the host and a waiting reader meet in one Signals object: the callbacks only mark
// a change or a resume there, and Wait hands that on to whoever watches. The notification's own
// data is ignored, so after a wake the caller takes a new picture of the host with Read.
// NewPlatformSource registers before it hands the source out, so changes made after the first Read
// are already being reported.
typedef ULONG CALLBACK DEVICE_NOTIFY_CALLBACK_ROUTINE(PVOID Context, ULONG Type, PVOID Setting);
typedef struct _DEVICE_NOTIFY_SUBSCRIBE_PARAMETERS {
  DEVICE_NOTIFY_CALLBACK_ROUTINE* Callback;
  PVOID Context;
} DEVICE_NOTIFY_SUBSCRIBE_PARAMETERS;
#endif

namespace vexlo::pathwatch {
namespace {

Signals& SignalsOf(PVOID context) { return *static_cast<Signals*>(context); }

VOID WINAPI OnRouteChange(PVOID context, PMIB_IPFORWARD_ROW2, MIB_NOTIFICATION_TYPE) { SignalsOf(context).Changed(); }
VOID WINAPI OnInterfaceChange(PVOID context, PMIB_IPINTERFACE_ROW, MIB_NOTIFICATION_TYPE) {
  SignalsOf(context).Changed();
}
VOID WINAPI OnAddressChange(PVOID context, PMIB_UNICASTIPADDRESS_ROW, MIB_NOTIFICATION_TYPE) {
  SignalsOf(context).Changed();
}
ULONG CALLBACK OnPowerEvent(PVOID context, ULONG type, PVOID) {
  // Windows sends this type on every wake, and a second one when a user is present, so testing for
  // this one reports each wake once. Other power events are ignored.
  if (type == PBT_APMRESUMEAUTOMATIC) SignalsOf(context).Resumed();
  return ERROR_SUCCESS;
}

// Windows 8 and later; looked up so that the program still starts on Windows 7.
using RegisterSuspendResume = HPOWERNOTIFY(WINAPI*)(HANDLE, DWORD);
using UnregisterSuspendResume = BOOL(WINAPI*)(HPOWERNOTIFY);
template <class F>
F User32Function(const char* name) {
  HMODULE user32 = GetModuleHandleW(L"user32.dll");
  // Null when the running Windows lacks the function, so callers test the result before the call.
  return user32 ? reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(user32, name))) : nullptr;
}

net::IPv4Address IPv4Of(const IN_ADDR& address) {
  net::IPv4Address out;
  std::memcpy(out.bytes.data(), &address, 4);
  return out;
}

class IpHelperSource final : public Source {
 public:
  IpHelperSource() = default;
  // Handles that were never registered are null and skipped, so this also cleans up after a
  // Register that failed halfway. It must not run inside one of the change callbacks, since the
  // cancel would wait for itself.
  ~IpHelperSource() override {
    // Each cancel waits for a callback of its own that is still running.
    for (HANDLE handle : {route_, interface_, address_}) {
      if (handle) CancelMibChangeNotify2(handle);
    }
    if (power_) {
      if (auto unregister = User32Function<UnregisterSuspendResume>("UnregisterSuspendResumeNotification")) {
        unregister(power_);
      }
    }
  }
  // The registrations hold the address of signals_, and a copy would cancel the same handles a
  // second time.
  IpHelperSource(const IpHelperSource&) = delete;
  IpHelperSource& operator=(const IpHelperSource&) = delete;

  // Stops at the first change notification that fails; those already made stay in their handles
  // for the destructor to cancel. FALSE asks for no initial callback, so the first report is a
  // real change.
  Error Register() {
    if (DWORD code = NotifyRouteChange2(AF_INET, OnRouteChange, &signals_, FALSE, &route_)) {
      return os::SystemError("NotifyRouteChange2", code);
    }
    if (DWORD code = NotifyIpInterfaceChange(AF_UNSPEC, OnInterfaceChange, &signals_, FALSE, &interface_)) {
      return os::SystemError("NotifyIpInterfaceChange", code);
    }
    if (DWORD code = NotifyUnicastIpAddressChange(AF_UNSPEC, OnAddressChange, &signals_, FALSE, &address_)) {
      return os::SystemError("NotifyUnicastIpAddressChange", code);
    }
    power_parameters_.Callback = OnPowerEvent;
    power_parameters_.Context = &signals_;
    // Without it a resume goes unnoticed until the next ping; the path is still watched.
    if (auto register_resume = User32Function<RegisterSuspendResume>("RegisterSuspendResumeNotification")) {
      // With the callback flag, the first argument is read as a pointer to the parameters, not as
      // a window or service handle.
      power_ = register_resume(&power_parameters_, DEVICE_NOTIFY_CALLBACK);
    }
    return Error();
  }

  Wake Wait(std::optional<Clock::time_point> until) override { return signals_.Wait(until); }
  void Stop() override { signals_.Stop(); }

  // The tables are read one after another, not at one instant, so a change in between can leave a
  // mixed picture; its notification wakes the waiter for another read. Each table is allocated by
  // the system and freed here once copied.
  Result<Snapshot> Read() override {
    Snapshot host;
    std::map<NET_IFINDEX, ULONG> interface_metrics;

    MIB_IF_TABLE2* links = nullptr;
    if (DWORD code = GetIfTable2(&links)) return os::SystemError("GetIfTable2", code);
    for (ULONG i = 0; i < links->NumEntries; ++i) {
      const MIB_IF_ROW2& row = links->Table[i];
      // A link counts as up only when it is both operational and enabled by the administrator.
      host.Links.push_back(Link{static_cast<std::int64_t>(row.InterfaceIndex), os::WideToUtf8(row.Alias),
                                row.OperStatus == IfOperStatusUp && row.AdminStatus == NET_IF_ADMIN_STATUS_UP});
    }
    FreeMibTable(links);

    MIB_UNICASTIPADDRESS_TABLE* addresses = nullptr;
    if (DWORD code = GetUnicastIpAddressTable(AF_UNSPEC, &addresses)) {
      return os::SystemError("GetUnicastIpAddressTable", code);
    }
    for (ULONG i = 0; i < addresses->NumEntries; ++i) {
      const MIB_UNICASTIPADDRESS_ROW& row = addresses->Table[i];
      char text[INET6_ADDRSTRLEN] = {};
      const SOCKADDR_INET& a = row.Address;
      const void* bytes = a.si_family == AF_INET ? static_cast<const void*>(&a.Ipv4.sin_addr)
                                                 : static_cast<const void*>(&a.Ipv6.sin6_addr);
      // Only the bare address is written, without an IPv6 scope: fe80::1 on interface 12 gives
      // "fe80::1" with index 12 beside it. An address that cannot be converted is left out.
      if (inet_ntop(a.si_family, bytes, text, sizeof(text))) {
        host.Addresses.push_back(Address{static_cast<std::int64_t>(row.InterfaceIndex), text});
      }
    }
    FreeMibTable(addresses);

    MIB_IPINTERFACE_TABLE* interfaces = nullptr;
    // A failure here does not fail the read: the map stays empty and routes are ranked by their
    // own metric alone.
    if (GetIpInterfaceTable(AF_INET, &interfaces) == NO_ERROR) {
      for (ULONG i = 0; i < interfaces->NumEntries; ++i) {
        interface_metrics[interfaces->Table[i].InterfaceIndex] = interfaces->Table[i].Metric;
      }
      FreeMibTable(interfaces);
    }

    MIB_IPFORWARD_TABLE2* routes = nullptr;
    if (DWORD code = GetIpForwardTable2(AF_INET, &routes)) return os::SystemError("GetIpForwardTable2", code);
    for (ULONG i = 0; i < routes->NumEntries; ++i) {
      const MIB_IPFORWARD_ROW2& row = routes->Table[i];
      Route route;
      route.Destination = IPv4Of(row.DestinationPrefix.Prefix.Ipv4.sin_addr);
      route.PrefixLength = row.DestinationPrefix.PrefixLength;
      const net::IPv4Address next_hop = IPv4Of(row.NextHop.Ipv4.sin_addr);
      if (next_hop.ToUint32() != 0) route.Gateway = next_hop;
      route.InterfaceIndex = row.InterfaceIndex;
      // The host ranks routes by the sum of the route's and the interface's metric.
      route.Metric = row.Metric + interface_metrics[row.InterfaceIndex];
      host.Routes.push_back(route);
    }
    FreeMibTable(routes);
    return host;
  }

 private:
  Signals signals_;
  HANDLE route_ = nullptr;
  HANDLE interface_ = nullptr;
  HANDLE address_ = nullptr;
  HPOWERNOTIFY power_ = nullptr;
  DEVICE_NOTIFY_SUBSCRIBE_PARAMETERS power_parameters_{};
};

}  // namespace

Result<std::unique_ptr<Source>> NewPlatformSource() {
  auto source = std::make_unique<IpHelperSource>();
  // On failure the source is destroyed here, which cancels whatever had been registered.
  if (Error e = source->Register()) return e;
  return std::unique_ptr<Source>(std::move(source));
}

}  // namespace vexlo::pathwatch
