// RadiusClient: logins and accounting records through RADIUS servers.
//
// Each request goes to the first server; when it does not answer within the time-out after
// its retransmissions, to the next. Access-Requests are built here (radius_packet.h), so that
// each carries a Message-Authenticator and each answer's is checked; accounting records go
// through radcli. The shared secret is read from a file once, at start, and
// is never logged; every copy the client holds is wiped when it goes. Every call makes its
// own radcli handle, so calls from several threads at once never share state.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/error.h"
#include "common/net/ipv4_address.h"
#include "server/radius_packet.h"
#include "server/traffic.h"

namespace vexlo::server {

inline constexpr std::uint16_t kRadiusAuthPort = 1812;
inline constexpr std::uint16_t kRadiusAcctPort = 1813;
inline constexpr std::size_t kMaxRadiusServers = 8;

struct RadiusServer {
  std::string host;
  std::uint16_t port = kRadiusAuthPort;  // accounting goes to port + 1
};

// "HOST[:PORT]" (an IPv6 address in brackets when it has a port).
Result<RadiusServer> ParseRadiusServer(std::string_view text);

struct RadiusSettings {
  std::vector<RadiusServer> servers;  // in the order they are tried; at least one
  std::string secret_file;
  std::string nas_identifier = "vexlo-server";
  std::chrono::seconds timeout{3};  // per attempt
  int retries = 2;                  // attempts per server after the first
};

// What an Access-Accept said.
struct RadiusAnswer {
  bool accepted = false;
  std::optional<net::IPv4Address> framed_address;  // Framed-IP-Address
  std::chrono::seconds session_timeout{0};         // Session-Timeout; 0: none
};

// Acct-Terminate-Cause values the server reports.
enum class RadiusTerminateCause : std::uint32_t {
  kUserRequest = 1,
  kLostCarrier = 2,
  kSessionTimeout = 5,
  kAdminReset = 6,
  kNasReboot = 11,
};

struct RadiusAccountingRecord {
  enum class Kind : std::uint32_t { kStart = 1, kStop = 2, kInterim = 3 };
  Kind kind = Kind::kStart;
  std::string session_id;  // Acct-Session-Id
  std::string user;
  std::string calling_station;  // the client's real address
  net::IPv4Address framed_address;
  std::chrono::seconds session_time{0};
  TunnelTraffic traffic;  // Interim and Stop
  RadiusTerminateCause cause = RadiusTerminateCause::kUserRequest;  // Stop
};

class RadiusClient {
 public:
  // Reads the secret file (the whole file but a final line break; not empty).
  static Result<std::unique_ptr<RadiusClient>> New(RadiusSettings settings);
  ~RadiusClient();
  RadiusClient(const RadiusClient&) = delete;
  RadiusClient& operator=(const RadiusClient&) = delete;

  // An Access-Request for user and password from calling_station. A reject is an answer
  // (accepted false); an error is no answer from any server, or one that cannot be used.
  Result<RadiusAnswer> Authenticate(std::string_view user, std::string_view password,
                                    std::string_view calling_station) const;
  // An Accounting-Request; an error when no server acknowledged it.
  Error Account(const RadiusAccountingRecord& record) const;

  const RadiusSettings& Settings() const { return settings_; }

 private:
  RadiusClient(RadiusSettings settings, std::string secret)
      : settings_(std::move(settings)), secret_(std::move(secret)) {}
  // One server: the packet sent, and again at each time-out, until an answer to request came.
  Result<radius::Answer> Exchange(const RadiusServer& server, std::span<const std::uint8_t> packet,
                                  const radius::AccessRequest& request) const;

  const RadiusSettings settings_;
  std::string secret_;
};

// The address part of a "HOST:PORT" or "[HOST]:PORT" remote, for Calling-Station-Id.
std::string CallingStation(std::string_view remote);

}  // namespace vexlo::server
