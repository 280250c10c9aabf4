// Firewall: the service's record and the process-wide backend slot.
#include "client/core/firewall/firewall.h"

#include "common/log/log.h"
#include "common/sync/shared_slot.h"

namespace vexlo::firewall {
namespace {

// Records whether protection was asked for and passes each request to whichever backend the
// process-wide slot holds at that moment. Enable records first and then calls Apply; Disable acts
// only after an Enable and calls Remove. The slot is allocated once and never deleted, so it stays
// usable while other statics are destroyed.
sync::SharedSlot<Backend>& Slot() {
  static auto* slot = new sync::SharedSlot<Backend>();
  return *slot;
}

}  // namespace

std::shared_ptr<Backend> SetBackend(std::shared_ptr<Backend> backend) { return Slot().Exchange(std::move(backend)); }

std::shared_ptr<Backend> CurrentBackend() { return Slot().Get(); }

void Firewall::Init() { log::Debug("firewall init"); }

Error Firewall::Enable(const core::TunnelFacts& facts) {
  std::lock_guard lock(mutex_);
  log::Debug("ENABLE FIREWALL");
  // Set before the backend is asked and kept when Apply fails, so that a later Disable still
  // reaches Remove.
  enabled = true;
  blockInsecure = facts.DefaultRoute;
  auto backend = CurrentBackend();
  if (!backend) return Error();
  if (Error e = backend->Apply(facts)) return Error::New("leak protection could not be set up: " + e.Message());
  return Error();
}

void Firewall::Disable() {
  std::lock_guard lock(mutex_);
  if (!enabled) return;
  log::Debug("DISABLE FIREWALL");
  enabled = false;
  blockInsecure = false;
  if (auto backend = CurrentBackend()) backend->Remove();
}

bool Firewall::Enabled() const {
  std::lock_guard lock(mutex_);
  return enabled;
}

bool Firewall::BlockInsecure() const {
  std::lock_guard lock(mutex_);
  return blockInsecure;
}

}  // namespace vexlo::firewall
