// VPNProfile: the operator-issued JSON profile and the connection records derived from it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/errors/error.h"
#include "common/profile/connection_records.h"

namespace vexlo::profile {

// A configuration profile in memory. A plain record: its operations only read it, so a profile
// that is no longer changed may be used from any thread. The derived records are made afresh on
// every call (nothing is cached) and belong to the caller.
struct VPNProfile {
  std::string EncodedCA;             // "ca": base64 of the CA certificate (DER)
  std::string EncodedClientPKCS12;   // "pkcs12": base64 of the client's PKCS#12 archive
  std::string ClientPKCS12Password;  // "pkcs12_password" (a secret: never logged)
  std::string Username;              // "username"
  std::string Password;              // "password" (a secret: never logged)
  std::string Token;                 // "token": kept and written back only
  std::string Server;                // "server": host, optionally ":port"
  std::string ServerListURL;         // "server_list_url": kept and written back only
  std::int64_t ServerPingCount = 0;  // "server_ping_count": kept and written back only
  // Not part of the document: a front end's choice to leave the routing table alone, carried
  // into VPNConfiguration().NoRoute. Never read from or written to JSON.
  bool NoRoute = false;

  // Reads a JSON profile. Keys match without regard to case; unknown keys are ignored; absent
  // or null keys leave their field empty. Fails on text that is not JSON, on a document that is
  // not an object and on a value of the wrong type (the error names the key, never a value).
  // Logs a warning for a missing CA, identity or identity password and parses on.
  static Result<VPNProfile> Parse(std::string_view document);

  // CA, ClientCertificate and a non-empty server host, checked in that order.
  bool IsValid() const;
  // The CA as one PEM "CERTIFICATE" block (empty content when "ca" is empty).
  Result<std::string> CA() const;
  // The client identity from the PKCS#12 archive, opened with the archive password.
  Result<std::shared_ptr<const cryptoutil::TlsIdentity>> ClientCertificate() const;
  // These three log an error and return an empty record when their input is bad.
  profile::VPNServer VPNServer() const;
  profile::VPNCredential VPNCredential() const;
  profile::VPNConfiguration VPNConfiguration() const;
  // Overwrites and empties the secrets (both passwords and the token) of a copy that is done
  // with them.
  void WipeSecrets();
  // The document: one compact object with all nine keys in their fixed order.
  Result<std::string> JSON() const;
  // "[VPNProfile server=%v username=%v clientCN=%v]"; never holds a secret.
  std::string String() const;

  bool operator==(const VPNProfile&) const = default;
};

}  // namespace vexlo::profile
