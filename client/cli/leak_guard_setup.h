// vexlo's leak protection: for the length of a run, the process-wide leak guard
// (client/core/leakguard) that blocks everything outside the tunnel once a tunnel takes the
// default route (or always with --block), and the mark on the tunnel's own connection that
// lets it through. The block stands from the first such tunnel until the run ends.
#pragma once

#include <memory>

#include "client/cli/cli_options.h"
#include "client/cli/control_protocol.h"

namespace vexlo::leakguard {
class NftablesGuard;
}

namespace vexlo::cli {

// Installs the guard unless options.block is kOff. Call Remove after the agent is gone: the
// block goes before vexlo exits after a stop (the destructor removes it too). A process that
// ends otherwise loses the block with its netlink socket.
class LeakGuardSetup {
 public:
  explicit LeakGuardSetup(const CliOptions& options);
  ~LeakGuardSetup() { Remove(); }
  // Uninstalls the guard and removes the block. Idempotent.
  void Remove();
  LeakGuardSetup(const LeakGuardSetup&) = delete;
  LeakGuardSetup& operator=(const LeakGuardSetup&) = delete;

  // Fills the status's leak protection fields: "on" with what is let through, else "off".
  void Describe(control::TunnelStatus& status) const;

 private:
  std::shared_ptr<leakguard::NftablesGuard> guard_;  // null with --no-block
};

}  // namespace vexlo::cli
