// Name resolution through the tunnel: the name servers and search domains that the server
// pushes, checked before anything uses them, and the process-wide configurator that hands them
// to the host's resolver while a tunnel is up.
//
// Without a configurator (the default) the pushed values are only logged by the tunnel client
// and the host's name resolution is never changed.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/error.h"

namespace vexlo::dns {

// Values fit to become arguments or lines of the host's resolver tools.
struct Settings {
  std::vector<std::string> Servers;        // IPv4 dotted-decimal or IPv6 addresses
  std::vector<std::string> SearchDomains;  // domain names
  // The tunnel takes the default route: every query, not only those for the search domains,
  // goes to the tunnel's servers (systemd-resolved: routing domain "~." and default-route).
  bool DefaultRoute = false;
  bool Empty() const { return Servers.empty() && SearchDomains.empty(); }
};

// Dotted-decimal IPv4 (four decimal parts 0-255 without leading zeros) or IPv6 text form
// (with "::" and an IPv4 tail; no zone). Nothing else: no blanks, no signs, no names.
bool IsServerAddress(std::string_view text);
// A domain name: dot-separated labels of 1-63 letters, digits and inner hyphens, at most 253
// characters, optionally ending in a dot.
bool IsDomainName(std::string_view text);

// The pushed values that pass the checks above, in order and without repeats. Each refused
// value is logged at warn level ("refusing pushed DNS server \"x\": not an IPv4 or IPv6
// address", "refusing pushed search domain \"x\": not a domain name") and left out.
Settings Checked(const std::vector<std::string>& servers, const std::vector<std::string>& search_domains);

// Hands checked settings to the host's resolver for one tunnel device. Implementations:
// NewSystemConfigurator (system_dns.h, Linux), NewNetshConfigurator (netsh_dns.h, Windows)
// and the tests' own. Thread-safe.
class Configurator {
 public:
  virtual ~Configurator() = default;
  // Applies settings to the device named interface, which is up. Called by the tunnel client
  // once the tunnel's routes are in place. What was applied before is undone first.
  virtual Error Apply(const std::string& interface, const Settings& settings) = 0;
  // Undoes what Apply did, while the device still exists. Does nothing when nothing is
  // applied; after it nothing is. Idempotent.
  virtual Error Revert() = 0;
};

// Installs the process-wide configurator; null (the default) leaves name resolution alone.
// Returns the one it replaces. Thread-safe.
std::shared_ptr<Configurator> SetConfigurator(std::shared_ptr<Configurator> configurator);
std::shared_ptr<Configurator> CurrentConfigurator();

}  // namespace vexlo::dns
