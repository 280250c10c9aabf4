// vexlo's --dns on Linux.
#include "client/cli/dns_setup.h"

#include "common/dns/system_dns.h"
#include "common/log/log.h"

namespace vexlo::cli {

DnsSetup::DnsSetup(bool enabled) {
  if (!enabled) return;
  configurator_ = dns::NewSystemConfigurator();
  dns::SetConfigurator(configurator_);
}

DnsSetup::~DnsSetup() {
  if (!configurator_) return;
  // Uninstalled before Revert, so it is no longer the installed configurator while settings are
  // put back; configurator_ keeps the object alive for that call.
  dns::SetConfigurator(nullptr);
  if (Error e = configurator_->Revert()) log::Error("error restoring DNS settings: ", e);
}

}  // namespace vexlo::cli
