// VPNConnectRequest: its text form and the profile operations it forwards.
#include "client/core/service/service.h"

#include "common/cryptoutil/tls_identity.h"

namespace vexlo::service {

// A profile takes precedence, and Server and Credential are then left out. Without one, a missing
// server prints as "<nil>" and a missing credential as an empty user name.
std::string VPNConnectRequest::String() const {
  if (Profile) return "[VPNConnectRequest profile=" + Profile->String() + "]";
  return "[VPNConnectRequest server=" + (Server ? Server->Host : std::string("<nil>")) +
         " username=" + (Credential ? Credential->Username : std::string()) + "]";
}

Result<std::shared_ptr<const cryptoutil::TlsIdentity>> VPNConnectRequest::ClientCertificate() const {
  if (!Profile) return Error::New("connect request holds no profile");
  return Profile->ClientCertificate();
}

// A request built from Server and Credential alone is false here, since only a profile can be
// validated.
bool VPNConnectRequest::IsValid() const { return Profile && Profile->IsValid(); }

Result<std::string> VPNConnectRequest::JSON() const {
  if (!Profile) return Error::New("connect request holds no profile");
  return Profile->JSON();
}

}  // namespace vexlo::service
