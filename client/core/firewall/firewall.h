// Firewall: the service's control of the host firewall. While a tunnel holds the default route
// it keeps traffic from leaving outside the tunnel, through the process-wide backend (the
// Windows Filtering Platform on Windows, wfp_windows.h); without a backend it changes nothing.
#pragma once

#include <memory>
#include <mutex>

#include "client/core/common/common.h"
#include "common/errors/error.h"

namespace vexlo::firewall {

// The host's side of the block. Thread-safe.
class Backend {
 public:
  virtual ~Backend() = default;
  // Puts in force what the tunnel's facts call for, replacing what an earlier Apply put in
  // force without a moment unguarded. On error what was in force before stays.
  virtual Error Apply(const core::TunnelFacts& facts) = 0;
  // Takes away everything Apply put in force; nothing when nothing is. Idempotent.
  virtual void Remove() = 0;
};

// Installs the process-wide backend; null (the default) leaves the host firewall alone.
// Returns the one it replaces. Thread-safe.
std::shared_ptr<Backend> SetBackend(std::shared_ptr<Backend> backend);
std::shared_ptr<Backend> CurrentBackend();

// The service's record, made by Start. Enable runs on a protocol client's task, Disable on
// the service loop: thread-safe.
class Firewall {
 public:
  void Init();  // "firewall init"
  // "ENABLE FIREWALL": hands the facts of a tunnel whose routes are in place to the backend.
  // Errors: "leak protection could not be set up: <cause>".
  Error Enable(const core::TunnelFacts& facts);
  // "DISABLE FIREWALL" after an Enable: the backend takes its filters away.
  void Disable();

  bool Enabled() const;
  bool BlockInsecure() const;

 private:
  mutable std::mutex mutex_;   // guards the fields below and orders Enable against Disable
  bool enabled = false;        // the backend may hold something of ours
  bool blockInsecure = false;  // the last Enable asked for traffic outside the tunnel to be held back
};

}  // namespace vexlo::firewall
