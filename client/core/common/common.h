// The client core's shared vocabulary: connection records, predefined errors, the protocol
// client and service interfaces, and the agent record.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/errors/error.h"
#include "common/event/event.h"
#include "common/profile/connection_records.h"
#include "common/sync/channel.h"

namespace vexlo::core {

// Predefined errors, made once for the process; compare with Error::Is.
extern const Error ErrAuthFail;         // type "auth_fail", "authentication failed"
extern const Error ErrInvalidStatus;    // "invalid status for connecting"
extern const Error ErrCAMissing;        // "CA certificate is missing"
extern const Error ErrCertificateParse; // "unable to parse certificate"
extern const Error ErrInvalidProfile;   // "invalid profile"
// The type of the error with which the tunnel client reports a refusal other than a failed
// login (a non-zero open result code); its message names the refusal.
inline constexpr const char* kErrTypeOpenRefused = "open_refused";
// The type of the VPNError that ends a tunnel whose server refused the client's certificate with
// a TLS alert (revoked, expired, not from a CA it trusts): no retry mends it.
inline constexpr const char* kErrTypeCertificateRefused = "certificate_refused";
// True for the server's refusals of a tunnel: ErrAuthFail's type, kErrTypeOpenRefused or
// kErrTypeCertificateRefused.
bool IsRefusal(const Error& err);

using VPNConnectionStatus = std::int64_t;
inline constexpr VPNConnectionStatus ConnectionStatusNone = 0;
inline constexpr VPNConnectionStatus ConnectionStatusIdle = 1;
inline constexpr VPNConnectionStatus ConnectionStatusActive = 2;
inline constexpr VPNConnectionStatus ConnectionStatusDisconnecting = 5;

// The connection records, made from a profile (common/profile/connection_records.h).
using profile::kPortTypeTcp;
using profile::kProtocolSimpleTunnelExt;
using profile::VPNConfiguration;
using profile::VPNCredential;
using profile::VPNPortType;
using profile::VPNProtocolType;
using profile::VPNServer;

struct VPNConnectionDetails {
  std::string TunnelInterface;
  std::string LocalAddress;
  std::string RemoteAddress;
  std::string ServerAddress;
  std::string ExternalAddress;
  std::string DefaultGateway;
  std::vector<std::string> DNSResolvers;
  std::int64_t ConnectTime = 0;

  // "VPNConnectionDetails[TunnelInterface=%v LocalAddress=%v RemoteAddress=%v DefaultGateway=%v DNSResolvers=%v]"
  std::string String() const;
};

using VPNEventType = std::string;

// The client core's event, the argument of IVPNService::Emit.
struct VPNEvent {
  std::int64_t Time = 0;
  VPNEventType Type;
  VPNConnectionStatus Status = ConnectionStatusNone;
  std::shared_ptr<const VPNConnectionDetails> Details;
  bool Fatal = false;
  vexlo::Error Error;

  // "VPNEvent[Time=%d Type=%v Status=%v Fatal=%v Error=%v]"
  std::string String() const;
};

// What the service hands its host over the agent queue.
struct AgentEvent {
  vexlo::Error Error;
  std::function<void()> Function;
  bool Stop = false;
};

using StatusChannel = sync::Channel<event::VPNStatusEvent>;

// What a protocol client may call back on the service.
// What a protocol client tells its service about a tunnel whose routes are in place.
struct TunnelFacts {
  std::string Interface;                // the tunnel device's host name
  bool DefaultRoute = false;            // the tunnel took the default route
  std::vector<std::string> DNSServers;  // the pushed name servers that passed the checks
};

class IVPNService {
 public:
  virtual ~IVPNService() = default;
  virtual void Emit(std::shared_ptr<const VPNEvent> event) = 0;
  // Called by the protocol client on one of its tasks once the tunnel's routes are in place
  // and before it reports Connected: the service holds back traffic outside the tunnel where
  // it should. An error ends the tunnel with that error. Thread-safe.
  virtual vexlo::Error TunnelReady(const TunnelFacts& facts) {
    (void)facts;
    return vexlo::Error();
  }
};

// A tunnel protocol client as the connection service drives it.
class IVPNProtocol {
 public:
  virtual ~IVPNProtocol() = default;
  // Begins a tunnel. On success a Connecting event has already been handed to events (which
  // must have room for one), and every later change follows on it up to Shutdown. On failure
  // nothing has been sent. Called on the service loop only.
  virtual vexlo::Error Connect(const VPNServer& server, const VPNCredential& credential,
                               const VPNConfiguration& configuration,
                               std::shared_ptr<StatusChannel> events) = 0;
  virtual VPNConnectionDetails Details() = 0;
  // Begins an orderly close if a tunnel runs; otherwise does nothing. Thread-safe.
  virtual void Disconnect(bool force) = 0;
  virtual void Dispose() = 0;
  // Prepares a fresh client; Status() is then ConnectionStatusIdle.
  virtual void Init() = 0;
  virtual std::string Log() = 0;
  // Thread-safe.
  virtual VPNConnectionStatus Status() = 0;
};

}  // namespace vexlo::core
