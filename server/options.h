// The server's settings, from command-line flags and an optional configuration file.
//
// A configuration file (common/text/config_text.h) names the long flags without their dashes
// ("pool 198.18.1.0/24", "route 0.0.0.0/0"). Flags are applied after the file, in
// order; repeatable settings (route, exclude-route, dns, search-domain) accumulate.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/errors/error.h"
#include "common/net/route.h"
#include "common/text/config_text.h"
#include "common/tun/ipv4_address.h"
#include "server/radius_client.h"

namespace vexlo::server {

// The cores this process may run on (its CPU affinity, as taskset or a service's CPUAffinity
// sets it), at least 1: the default count of login workers (a password check is a burst of one
// core's work) and of event loops.
std::size_t UsableCores();
// Where the management socket is unless --control says otherwise.
inline constexpr const char* kDefaultControlPath = "/run/vexlo-server/control.sock";

inline constexpr std::string_view kDefaultPamService = "vexlo";

struct ServerOptions {
  enum class Auth { kUsersFile, kPam, kRadius };
  std::string listen_host = "0.0.0.0";
  std::uint16_t listen_port = 443;
  std::string cert_file;   // server certificate chain, PEM
  std::string key_file;    // its private key, PEM
  std::string ca_file;     // CA that client certificates must chain to, PEM
  Auth auth = Auth::kUsersFile;  // where passwords are checked
  std::string users_file;        // see users.h; kUsersFile only
  std::string pam_service;       // kPam only
  // RADIUS servers (tried in order), the file with their shared secret, and what the
  // requests say and how long they wait (kRadius, and accounting when radius_accounting is set).
  RadiusSettings radius;
  bool radius_accounting = false;
  std::chrono::seconds radius_interim{600};  // between Interim-Updates; 0: none
  tun::Cidr pool;          // addresses for the clients
  std::optional<tun::IPv4Address> server_address;  // default: first host of the pool
  std::vector<net::Route> routes;
  std::vector<net::Route> excluded_routes;
  std::vector<std::string> dns_servers;
  std::vector<std::string> search_domains;
  std::int64_t mtu = 1400;
  // Limits. Each is at least 1; see ServerUsage for what they bound.
  std::size_t max_handshakes = 64;
  std::size_t max_handshakes_per_source = 8;
  std::chrono::seconds handshake_timeout{10};
  std::size_t max_sessions = 512;
  std::size_t max_sessions_per_user = 4;
  std::size_t logins_per_user = 10;    // per minute
  std::size_t logins_per_source = 30;  // per minute
  std::size_t login_workers = UsableCores();
  // Event loops that carry the connections, each with its own queue of the device.
  std::size_t workers = UsableCores();
  // Every session may wait its turn, and long: a login closed for want of room comes back only
  // after the client's retry delay, which doubles each time.
  std::size_t login_queue = 512;
  std::chrono::seconds login_wait{30};
  std::size_t log_lines_per_client = 30;  // per minute
  bool match_cn = false;  // the client certificate's common name must be the user name
  bool client_to_client = false;  // clients may send to each other's pool addresses
  std::string tls_ciphers;  // TLS 1.2 cipher list; empty: ECDHE with AES-GCM or ChaCha20-Poly1305
  std::string tls_groups;   // key exchange groups; empty: OpenSSL's
  std::string user_config_dir;  // per-user settings (user_config.h); empty: none
  std::string crl_file;     // PEM CRLs of the CAs; empty: no revocation check
  bool crl_soft = false;    // a CRL file that cannot be used is only logged
  // Non-empty: once set up, the server runs as this user, in group (empty: the user's group).
  std::string user;
  std::string group;
  // A new tunnel of a certificate and user replaces the older one of the same pair, unless
  // several devices may share one certificate.
  bool duplicate_certificates = false;
  // Behaviour switches for tests and interoperability checks.
  std::uint64_t protocol_version = 1;      // announced in every open result: 0 or 1
  std::int64_t refuse_code = 0;            // non-zero: refuse every open with this code
  std::chrono::seconds close_after{0};     // non-zero: close each tunnel this long after it opened
  bool close_on_open = false;              // answer every open request with a close message
  std::string metrics_address;             // "HOST:PORT" of the Prometheus listener; empty: none
  bool metrics_per_user = false;           // also per-user metrics, labelled by user name
  std::string control_path = kDefaultControlPath;  // the management socket
  std::string log_file;                    // empty: standard error
  std::string log_level = "info";

  // The server's tunnel address (given, or the first host of the pool).
  tun::IPv4Address ServerAddress() const;
};

// What the command line asked for.
struct ServerCommand {
  enum class Kind { kRun, kHelp, kVersion, kAddUser, kStatus, kKick, kReload };
  Kind kind = Kind::kRun;
  ServerOptions options;        // kRun
  std::string users_file;       // kAddUser
  std::string user;             // kAddUser
  std::uint32_t iterations = 0; // kAddUser; 0: the default
  std::string control_path = kDefaultControlPath;  // kStatus, kKick, kReload
  bool json = false;            // kStatus
  std::string target;           // kKick: a user name or an address
};

// args: the command line without the program name. Errors are usage errors, fit to print.
// A pushed route equal to the pool or inside it is refused: the client reaches the pool
// through its tunnel device already, and the route could not be installed.
Result<ServerCommand> ParseServerCommand(std::span<const std::string> args);

using text::ParseConfigText;

// Applies one setting by its long name (without dashes).
Error ApplyOption(ServerOptions& options, std::string_view name, std::string_view value);

// "a.b.c.d/n" as a pushed route: the network address and its mask.
Result<net::Route> ParseRoute(std::string_view cidr);

std::string ServerUsage();

}  // namespace vexlo::server
