// The process-wide guard slot.
#include "client/core/leakguard/leak_guard.h"

#include "common/sync/shared_slot.h"

namespace vexlo::leakguard {
namespace {

sync::SharedSlot<Guard>& Slot() {
  static auto* slot = new sync::SharedSlot<Guard>();  // never destroyed: tasks may read it at exit
  return *slot;
}

}  // namespace

std::shared_ptr<Guard> SetGuard(std::shared_ptr<Guard> guard) { return Slot().Exchange(std::move(guard)); }
std::shared_ptr<Guard> CurrentGuard() { return Slot().Get(); }

}  // namespace vexlo::leakguard
