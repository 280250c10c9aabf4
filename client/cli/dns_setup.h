// vexlo's --dns: for the length of a run, the tunnel client hands the pushed DNS settings to the
// host's resolver (common/dns/system_dns.h) and takes them back whenever a tunnel ends.
#pragma once

#include <memory>

namespace vexlo::dns {
class Configurator;
}

namespace vexlo::cli {

// Installs the system's DNS configurator when enabled, for the object's lifetime. Destroy it
// after the agent: it then undoes anything a tunnel left applied (a tunnel that never reached
// its close handling) and uninstalls the configurator.
class DnsSetup {
 public:
  explicit DnsSetup(bool enabled);
  ~DnsSetup();
  DnsSetup(const DnsSetup&) = delete;
  DnsSetup& operator=(const DnsSetup&) = delete;

 private:
  std::shared_ptr<dns::Configurator> configurator_;  // null when not enabled
};

}  // namespace vexlo::cli
