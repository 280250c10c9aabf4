// The Windows resolver backend: static name servers on the TAP adapter through netsh.
#include "common/dns/netsh_dns.h"

#include <mutex>
#include <string>
#include <vector>

#include "common/log/log.h"
#include "common/os/command_runner.h"

namespace vexlo::dns {
namespace {

bool IsIPv6(const std::string& server) { return server.find(':') != std::string::npos; }

std::string Family(bool ipv6) { return ipv6 ? "ipv6" : "ipv4"; }

// The commands that set servers (of one family) on adapter, in order. Each value is one
// argument: an adapter name with blanks stays one.
std::vector<os::Arguments> SetServersArguments(const std::string& adapter, const std::vector<std::string>& servers) {
  const std::string family = Family(IsIPv6(servers.front()));
  const std::string name = "name=" + adapter;
  std::vector<os::Arguments> out;
  out.push_back({"interface", family, "set", "dnsservers", name, "source=static", "address=" + servers.front(),
                 "register=none", "validate=no"});
  for (std::size_t i = 1; i < servers.size(); ++i) {
    out.push_back({"interface", family, "add", "dnsservers", name, "address=" + servers[i],
                   "index=" + std::to_string(i + 1), "validate=no"});
  }
  return out;
}

class NetshConfigurator final : public Configurator {
 public:
  Error Apply(const std::string& interface, const Settings& settings) override {
    std::lock_guard lock(mutex_);
    if (Error e = RevertLocked()) log::Error("error restoring DNS settings: ", e);
    if (!settings.DefaultRoute || settings.Servers.empty()) return Error();
    std::vector<std::string> by_family[2];
    for (const std::string& server : settings.Servers) by_family[IsIPv6(server) ? 1 : 0].push_back(server);
    interface_ = interface;
    for (bool ipv6 : {false, true}) {
      const auto& servers = by_family[ipv6 ? 1 : 0];
      if (servers.empty()) continue;
      // Marked before the first command: whatever part of it took effect is undone.
      set_[ipv6 ? 1 : 0] = true;
      for (const os::Arguments& args : SetServersArguments(interface, servers)) {
        if (Error e = os::RunNetsh(args)) return e;
      }
    }
    log::Info("DNS servers set on " + interface);
    return Error();
  }

  Error Revert() override {
    std::lock_guard lock(mutex_);
    return RevertLocked();
  }

 private:
  // Every family that was set is given back, even when another fails; the first error counts.
  Error RevertLocked() {
    Error first;
    for (bool ipv6 : {false, true}) {
      if (!set_[ipv6 ? 1 : 0]) continue;
      set_[ipv6 ? 1 : 0] = false;
      if (Error e =
              os::RunNetsh({"interface", Family(ipv6), "set", "dnsservers", "name=" + interface_, "source=dhcp"});
          e && !first)
        first = e;
    }
    return first;
  }

  std::mutex mutex_;       // guards the fields below and orders the commands
  std::string interface_;  // the adapter of the last Apply
  bool set_[2] = {};       // IPv4, IPv6 servers set on it
};

}  // namespace

std::shared_ptr<Configurator> NewNetshConfigurator() { return std::make_shared<NetshConfigurator>(); }

}  // namespace vexlo::dns
