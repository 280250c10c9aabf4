// Windows: the adapter's settings go through netsh, which is also what tests record.
#include "common/tun/interface_commands.h"

namespace vexlo::tun {

std::shared_ptr<InterfaceCommands> NewPlatformInterfaceCommands() { return NewNetshInterfaceCommands(); }
std::shared_ptr<InterfaceCommands> NewToolInterfaceCommands() { return NewNetshInterfaceCommands(); }

}  // namespace vexlo::tun
