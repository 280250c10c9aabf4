// Firewall: the service's placeholder for host firewall control; it changes nothing on the host.
#pragma once

namespace vexlo::firewall {

// Made by the service's Start. Each operation only writes a debug entry; nothing calls them yet.
struct Firewall {
  bool enabled = false;
  bool blockInsecure = false;

  void Init();     // "firewall init"
  void Enable();   // "ENABLE FIREWALL"
  void Disable();  // "DISABLE FIREWALL"
};

}  // namespace vexlo::firewall
