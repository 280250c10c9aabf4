// Predefined errors and the text forms of the client core's records.
#include "client/core/common/common.h"

#include "common/errors/vpn_error.h"
#include "common/text/value_text.h"

namespace vexlo::core {

// Holds the shared error objects, decides which errors count as a refusal, and prints the records
// on one line. Four of the five errors carry an empty type, so their type cannot tell them apart;
// compare them by identity.
const Error ErrAuthFail = errors::NewVPNError("auth_fail", "authentication failed");
const Error ErrInvalidStatus = errors::NewVPNError("", "invalid status for connecting");
const Error ErrCAMissing = errors::NewVPNError("", "CA certificate is missing");
const Error ErrCertificateParse = errors::NewVPNError("", "unable to parse certificate");
const Error ErrInvalidProfile = errors::NewVPNError("", "invalid profile");

bool IsRefusal(const Error& err) {
  if (err.Is(ErrAuthFail)) return true;
  // An error built elsewhere with a refusal type is not the shared object, so here its type string
  // decides. Where no VPNError is found the answer is false.
  const auto* typed = err.As<errors::VPNError>();
  return typed != nullptr && (typed->Type == "auth_fail" || typed->Type == kErrTypeOpenRefused ||
                              typed->Type == kErrTypeCertificateRefused);
}

// ServerAddress, ExternalAddress and ConnectTime are left out of the text.
std::string VPNConnectionDetails::String() const {
  return "VPNConnectionDetails[TunnelInterface=" + text::V(TunnelInterface) + " LocalAddress=" +
         text::V(LocalAddress) + " RemoteAddress=" + text::V(RemoteAddress) + " DefaultGateway=" +
         text::V(DefaultGateway) + " DNSResolvers=" + text::V(DNSResolvers) + "]";
}

// Details is left out, even when it is set.
std::string VPNEvent::String() const {
  return "VPNEvent[Time=" + text::V(Time) + " Type=" + text::V(Type) + " Status=" + text::V(Status) +
         " Fatal=" + text::V(Fatal) + " Error=" + text::V(Error) + "]";
}

}  // namespace vexlo::core
