// The Linux resolver backends: systemd-resolved through resolvectl, else resolvconf, else none.
#include <mutex>

#include "common/dns/system_dns.h"
#include "common/log/log.h"
#include "common/os/command_runner.h"

namespace vexlo::dns {
namespace {

// Doubles as the record of what is applied, so that an undo goes to the tool that made the change
// even if a new search would choose another.
enum class Backend { kNone, kResolved, kResolvconf };

// systemd-resolved answers only when it runs; resolvectl alone may be installed without it.
Backend FindBackend() {
  if (os::CommandInstalled("resolvectl")) {
    auto active = os::QueryCommand("systemctl", {"is-active", "--quiet", "systemd-resolved.service"});
    if (active && active->ExitCode == 0) return Backend::kResolved;
    log::Debug("systemd-resolved is not running");
  }
  if (os::CommandInstalled("resolvconf")) return Backend::kResolvconf;
  return Backend::kNone;
}

// The resolv.conf lines that resolvconf takes on its standard input.
std::string ResolvconfInput(const Settings& settings) {
  std::string input;
  // Values are pasted in unescaped, so they must already be free of blanks and line ends, as those
  // from Checked are.
  for (const std::string& server : settings.Servers) input += "nameserver " + server + "\n";
  // All domains share one line because in resolv.conf a later "search" line replaces an earlier
  // one.
  if (!settings.SearchDomains.empty()) {
    input += "search";
    for (const std::string& domain : settings.SearchDomains) input += " " + domain;
    input += "\n";
  }
  return input;
}

class SystemConfigurator final : public Configurator {
 public:
  Error Apply(const std::string& interface, const Settings& settings) override {
    std::lock_guard lock(mutex_);
    if (Error e = RevertLocked()) log::Error("error restoring DNS settings: ", e);
    if (settings.Empty()) {
      log::Info("the server pushed no usable DNS settings; name resolution unchanged");
      return Error();
    }
    Backend backend = FindBackend();
    if (backend == Backend::kNone) {
      if (!warned_) log::Warn("neither systemd-resolved nor resolvconf found: the pushed DNS settings are not applied");
      warned_ = true;
      return Error();
    }
    // Marked before the first command: whatever part of it took effect is undone.
    applied_ = backend;
    interface_ = interface;
    if (backend == Backend::kResolved) {
      if (!settings.Servers.empty()) {
        os::Arguments args{"dns", interface};
        args.insert(args.end(), settings.Servers.begin(), settings.Servers.end());
        if (Error e = os::RunCommand("resolvectl", args)) return e;
      }
      // With the default route every name is routed to this link's servers, so that no
      // query goes to another link's resolver; only when there are servers to take them.
      const bool route_all = settings.DefaultRoute && !settings.Servers.empty();
      if (!settings.SearchDomains.empty() || route_all) {
        os::Arguments args{"domain", interface};
        args.insert(args.end(), settings.SearchDomains.begin(), settings.SearchDomains.end());
        if (route_all) args.emplace_back("~.");
        if (Error e = os::RunCommand("resolvectl", args)) return e;
      }
      if (route_all) {
        if (Error e = os::RunCommand("resolvectl", {"default-route", interface, "yes"})) return e;
      }
      log::Info("DNS settings applied to " + interface + " through systemd-resolved");
    } else {
      if (Error e = os::RunCommandWithInput("resolvconf", {"-a", Record()}, ResolvconfInput(settings))) return e;
      log::Info("DNS settings applied to " + interface + " through resolvconf");
    }
    return Error();
  }

  Error Revert() override {
    std::lock_guard lock(mutex_);
    return RevertLocked();
  }

 private:
  std::string Record() const { return interface_ + std::string(kResolvconfRecordSuffix); }

  Error RevertLocked() {
    Backend backend = applied_;
    applied_ = Backend::kNone;
    Error error;
    if (backend == Backend::kResolved) {
      error = os::RunCommand("resolvectl", {"revert", interface_});
    } else if (backend == Backend::kResolvconf) {
      error = os::RunCommand("resolvconf", {"-d", Record()});
    } else {
      return Error();
    }
    if (!error) log::Info("DNS settings of " + interface_ + " restored");
    return error;
  }

  std::mutex mutex_;  // guards the members below and orders the commands
  Backend applied_ = Backend::kNone;  // what holds settings of interface_
  std::string interface_;
  bool warned_ = false;  // no resolver was found once already
};

}  // namespace

std::shared_ptr<Configurator> NewSystemConfigurator() { return std::make_shared<SystemConfigurator>(); }

}  // namespace vexlo::dns
