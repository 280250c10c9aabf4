// Firewall: debug entries only; the service does not touch the host's firewall.
#include "client/core/firewall/firewall.h"

#include "common/log/log.h"

namespace vexlo::firewall {

void Firewall::Init() { log::Debug("firewall init"); }
void Firewall::Enable() { log::Debug("ENABLE FIREWALL"); }
void Firewall::Disable() { log::Debug("DISABLE FIREWALL"); }

}  // namespace vexlo::firewall
