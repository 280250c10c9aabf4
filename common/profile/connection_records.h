// The records a connection is made from, as a profile gives them: the server, the credential
// and the tunnel's configuration. The client core takes them under its own names (core::).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace vexlo::cryptoutil {
class TlsIdentity;  // a client certificate chain with its private key
}

namespace vexlo::profile {

using VPNPortType = std::string;
using VPNProtocolType = std::string;
inline constexpr const char* kPortTypeTcp = "tcp";
inline constexpr const char* kProtocolSimpleTunnelExt = "simpletunnelext";

struct VPNServer {
  std::string RegionId;     // "region_id"
  std::string Host;         // "host"
  std::int64_t Port = 0;    // "port"
  VPNPortType PortType;     // "port_type"
  VPNProtocolType Protocol; // "protocol"
};

struct VPNCredential {
  bool Dynamic = false;      // "dynamic"
  std::string Username;      // "username"
  std::string Password;      // "password" (a secret: never logged)
  std::string Token;         // "token"
  std::string SharedSecret;  // "shared_secret"
  std::shared_ptr<const cryptoutil::TlsIdentity> Certificate;  // may be absent
};

struct VPNConfiguration {
  std::string CA;        // "ca": PEM text of one or more CA certificates
  bool NoRoute = false;  // "no_route"
};

}  // namespace vexlo::profile
