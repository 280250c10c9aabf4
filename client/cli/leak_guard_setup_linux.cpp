// vexlo's leak protection on Linux.
#include "client/cli/leak_guard_setup.h"

#include "client/core/leakguard/nftables_guard.h"
#include "common/log/log.h"
#include "common/net/socket.h"

namespace vexlo::cli {

// Ties the leak guard to the run: the constructor makes it, marks the tunnel's own connections and
// publishes it, Remove withdraws it, and Describe reports its current state.
LeakGuardSetup::LeakGuardSetup(const CliOptions& options) {
  if (options.block == CliOptions::Block::kOff) {
    log::Info("leak protection off (--no-block)");
    return;
  }
  guard_ = std::make_shared<leakguard::NftablesGuard>(
      leakguard::GuardOptions{options.name, options.block == CliOptions::Block::kOn, options.allow_lan});
  net::SetDialMark(leakguard::kConnectionMark);
  leakguard::SetGuard(guard_);
}

void LeakGuardSetup::Remove() {
  if (!guard_) return;
  // Withdrawn before the block is removed, so that nobody finds the guard afterwards. guard_
  // itself is kept, so the destructor repeats both steps after an explicit Remove.
  leakguard::SetGuard(nullptr);
  if (Error e = guard_->Remove()) log::Error("error removing leak protection: ", e);
}

void LeakGuardSetup::Describe(control::TunnelStatus& status) const {
  leakguard::Protection protection = guard_ ? guard_->Current() : leakguard::Protection{};
  status.leak_protection = protection.on ? "on" : "off";
  status.leak_allowed = std::move(protection.allowed);
}

}  // namespace vexlo::cli
