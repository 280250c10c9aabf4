// The netsh and ip steps that configure a TUN interface, as commands.
#include "common/tun/interface_commands.h"

#include "common/log/log.h"

namespace vexlo::tun {
namespace {

class NetshInterfaceCommands final : public InterfaceCommands {
 public:
  Error SetAddress(const std::string& name, const net::IPv4Address& gateway, const net::IPv4Address& local,
                   const net::IPv4Address& netmask) override {
    if (Error error = os::RunNetsh(NetshSetAddressArguments(name, gateway, local, netmask))) return error;
    // Windows turns the adapter's gateway into a default route through the tunnel. It goes at
    // once: otherwise the host's traffic, and any later question for the physical default
    // gateway, would be sent into a tunnel that is not carrying anything yet. Its absence
    // (nothing to delete) is not a failure.
    log::Info("removing the default route Windows adds with the adapter's gateway");
    (void)os::RunNetsh(NetshDeleteDefaultRouteArguments(name));
    return Error();
  }
  // The TAP-Windows adapter keeps its own MTU; the value is only recorded by the device.
  Error SetMTU(const std::string&, std::int64_t) override {
    log::Debug("TODO: set MTU!");
    return Error();
  }
  void CleanUpAfterClose(const std::string& name) override {
    log::Info("cleaning up default route mysteriously added by Windows");
    (void)os::RunNetsh(NetshDeleteDefaultRouteArguments(name));
  }
};

class IpInterfaceCommands final : public InterfaceCommands {
 public:
  Error SetAddress(const std::string& name, const net::IPv4Address&, const net::IPv4Address& local,
                   const net::IPv4Address& netmask) override {
    for (const auto& args : IpSetAddressArguments(name, local, netmask)) {
      if (Error error = os::RunCommand("ip", args)) return error;
    }
    return Error();
  }
  Error SetMTU(const std::string& name, std::int64_t mtu) override {
    return os::RunCommand("ip", IpSetMTUArguments(name, mtu));
  }
  // The kernel deletes a TUN device, and every route through it, when its descriptor closes.
  void CleanUpAfterClose(const std::string&) override {}
};

}  // namespace

os::Arguments NetshSetAddressArguments(const std::string& name, const net::IPv4Address& gateway, const net::IPv4Address& local,
                                   const net::IPv4Address& netmask) {
  return {"interface", "ip", "set", "address", name, "static", local.String(), netmask.String(), gateway.String()};
}

os::Arguments NetshDeleteDefaultRouteArguments(const std::string& name) {
  return {"interface", "ipv4", "delete", "route", "0.0.0.0/0", "interface=" + name};
}

std::vector<os::Arguments> IpSetAddressArguments(const std::string& name, const net::IPv4Address& local,
                                             const net::IPv4Address& netmask) {
  return {{"addr", "add", net::CidrText(local, netmask), "dev", name}, {"link", "set", "dev", name, "up"}};
}

os::Arguments IpSetMTUArguments(const std::string& name, std::int64_t mtu) {
  return {"link", "set", "dev", name, "mtu", std::to_string(mtu)};
}

std::shared_ptr<InterfaceCommands> NewNetshInterfaceCommands() { return std::make_shared<NetshInterfaceCommands>(); }
std::shared_ptr<InterfaceCommands> NewIpInterfaceCommands() { return std::make_shared<IpInterfaceCommands>(); }

}  // namespace vexlo::tun
