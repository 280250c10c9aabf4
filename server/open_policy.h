// OpenPolicy: the server's answer to an open request, from the request's facts and the state
// of the moment: accept (with an address and the settings to push), refuse with a result
// code, or not now (the session sends the close message and the client tries again later).
// It builds no wire message and writes no log line: the verdict carries the line to write,
// and the session builds the open result from it.
//
// The request passes through in steps, as the costly password check lies between them:
// Screen (what needs no state), the login windows (Limited), the password check (AfterLogin),
// the user's settings file (Unusable), and Grant, which takes the address and records the
// tunnel. No I/O and no lock; Grant changes the admission and the pool it is given, which its
// caller guards.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/errors/error.h"
#include "common/protocols/simpletunnelext/message.h"
#include "common/protocols/simpletunnelext/open_result.h"
#include "common/net/ipv4_address.h"
#include "server/address_pool.h"
#include "server/admission.h"
#include "server/counters.h"
#include "server/login_pool.h"
#include "server/options.h"
#include "server/user_config.h"

namespace vexlo::server {

// Open result codes besides success. Every non-zero code is a refusal that ends the client's
// attempts, so none is sent for load: a login the server cannot take now is answered with the
// close message instead (OpenVerdict::Kind::kNotNow).
inline constexpr std::int64_t kResultAuthenticationFailed = simpletunnelext::TunnelOpenResultAuthenticationFailed;
inline constexpr std::int64_t kResultNoAddress = simpletunnelext::TunnelOpenResultNoAddress;
inline constexpr std::int64_t kResultUnsupportedTunnel = simpletunnelext::TunnelOpenResultUnsupportedTunnel;
// Once the device can no longer be read: no tunnel could carry anything.
inline constexpr std::int64_t kResultDeviceFailed = simpletunnelext::TunnelOpenResultDeviceFailed;

// The facts of one open request and the connection it came on.
struct OpenRequest {
  std::uint64_t id = 0;  // the session's
  std::string user;
  std::string fingerprint;  // SHA-256 of the client certificate; empty without one
  std::string common_name;  // of the client certificate
  std::string remote;       // the client's real address and port, for the log
  std::int64_t tunnel_type = 0;
};

struct OpenVerdict {
  enum class Kind { kAccept, kRefuse, kNotNow };
  Kind kind = Kind::kNotNow;
  std::int64_t code = 0;           // the open result's code when refused
  std::optional<Refusal> refusal;  // the counter it counts in, if any
  // The line to write about it (empty: none), at warning level unless info.
  std::string line;
  bool info = false;
  // Accepted: the tunnel's address, the settings to push and its time limit (0: none).
  std::optional<net::IPv4Address> address;
  simpletunnelext::TunnelConfiguration configuration;
  std::chrono::seconds session_timeout{0};
  // Older tunnels of the same certificate and user that this one replaces: they are given
  // back already (address and user count); their sessions are for the caller to close and
  // their routes to end.
  std::vector<Admission::Tunnel> replaced;
};

// What the login learnt besides yes, and what the server knows of this moment.
struct GrantFacts {
  std::optional<UserConfig> own;                   // the user's settings file, if any
  std::optional<net::IPv4Address> radius_address;  // the address a RADIUS server gave
  std::chrono::seconds session_timeout{0};         // the time limit a RADIUS server gave
  Error device_error;                              // set: the device can no longer be read
};

class OpenPolicy {
 public:
  explicit OpenPolicy(ServerOptions options) : options_(std::move(options)) {}

  // Checks that need no state: a refuse-every-tunnel switch, the tunnel type, a user name that
  // could not be in any users file, the certificate's common name under --match-cn.
  std::optional<OpenVerdict> Screen(const OpenRequest& request) const;
  // The login windows refused the login (Budgets::Login).
  OpenVerdict Limited(const OpenRequest& request, Refusal refusal) const;
  // The password check's outcome: nullopt when the login may go on.
  std::optional<OpenVerdict> AfterLogin(const OpenRequest& request, LoginPool::Outcome outcome) const;
  // The user's settings file could not be used.
  OpenVerdict Unusable(const OpenRequest& request, const Error& error) const;
  // After a right password: replaces the older tunnels of the same certificate and user
  // (unless duplicate certificates are allowed), checks the user's share of tunnels, takes an
  // address (the RADIUS one, the user's fixed one, or a free one) and records the tunnel in
  // admission. The request's session must be connected in admission.
  OpenVerdict Grant(const OpenRequest& request, const GrantFacts& facts, Admission& admission, AddressPool& pool) const;

  // "user alice from 198.18.0.2:40000"; a name that could not be in the users file is not
  // echoed.
  static std::string Who(const OpenRequest& request);

 private:
  static OpenVerdict Refuse(std::int64_t code, std::optional<Refusal> refusal, std::string line);
  static OpenVerdict NotNow(const OpenRequest& request, std::optional<Refusal> refusal, std::string why);
  // The user's fixed address when its settings give one (claim says why it could not be had),
  // otherwise a free one; a user whose settings no longer fix an address gives up its
  // reservation.
  std::optional<net::IPv4Address> FixedOrFree(const std::optional<UserConfig>& own, const std::string& user,
                                              AddressPool& pool, AddressPool::Claim& claim) const;

  const ServerOptions options_;
};

}  // namespace vexlo::server
