// The server's settings, from command-line flags and an optional configuration file. Each flag is
// described once, in kServerOptions (its name, kind, field, range and help; its default is the
// field's own), which the parser, the configuration-file reader and the usage text (and so the
// manual page) read.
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
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "common/errors/error.h"
#include "common/net/ipv4_address.h"
#include "common/net/route.h"
#include "common/text/config_text.h"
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
  net::Cidr pool;          // addresses for the clients
  std::optional<net::IPv4Address> server_address;  // default: first host of the pool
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
  net::IPv4Address ServerAddress() const;
};

// How a flag takes its value.
enum class ServerOptionKind {
  kSwitch,        // none
  kText,          // any text
  kNonEmpty,      // text, not empty; a list field gets one more
  kName,          // text of min to max characters
  kPath,          // a path, not empty
  kNumber,        // a whole number from min to max (seconds for a duration)
  kHostPort,      // HOST:PORT to listen on
  kAddressPort,   // ADDRESS:PORT, kept as text
  kAuth,          // file, pam, pam:SERVICE or radius
  kRadiusServer,  // HOST[:PORT], one more
  kCidr,          // a.b.c.d/n
  kAddress,       // an IPv4 address; a list field gets one more, as text
  kRoute,         // a.b.c.d/n, one more route
  kConfigFile,    // a configuration file, read where it stands (never inside another)
  kHelp,
  kVersion,
};

// Where the value goes: a field of the options or of their RADIUS settings; none for the flags
// whose kind says where. The counts (std::size_t) are held as std::uint64_t.
using ServerField =
    std::variant<std::monostate, bool ServerOptions::*, std::string ServerOptions::*,
                 std::vector<std::string> ServerOptions::*, std::uint64_t ServerOptions::*,
                 std::int64_t ServerOptions::*, std::chrono::seconds ServerOptions::*,
                 std::vector<net::Route> ServerOptions::*, net::Cidr ServerOptions::*,
                 std::optional<net::IPv4Address> ServerOptions::*, std::string RadiusSettings::*,
                 std::chrono::seconds RadiusSettings::*, int RadiusSettings::*>;
static_assert(std::is_same_v<std::size_t, std::uint64_t>, "the server's counts are 64-bit");

// The part of the usage text that shows a flag.
enum class ServerUsageSection { kOptions, kLimits };

struct ServerOption {
  std::string_view name;   // --NAME on the command line, NAME in a configuration file
  ServerOptionKind kind = ServerOptionKind::kText;
  std::string_view value = {};  // the value's name in the usage ("N"); empty for a switch
  ServerField field = {};
  std::int64_t min = 0;    // kNumber, kName: the range
  std::int64_t max = 0;
  ServerUsageSection section = ServerUsageSection::kOptions;
  bool with_previous = false;  // shown on the previous flag's line ("--cert FILE, --key FILE")
  // The usage text's lines; "{default}" stands for the default (the field's in ServerOptions{}).
  std::string_view help = {};
};

// The flags in the order of the usage text.
inline constexpr ServerOption kServerOptions[] = {
    {.name = "listen",
     .kind = ServerOptionKind::kHostPort,
     .value = "HOST:PORT",
     .help = "address to listen on (default {default})"},
    {.name = "cert",
     .kind = ServerOptionKind::kText,
     .value = "FILE",
     .field = &ServerOptions::cert_file,
     .help = "server certificate chain and private key (PEM)"},
    {.name = "key",
     .kind = ServerOptionKind::kText,
     .value = "FILE",
     .field = &ServerOptions::key_file,
     .with_previous = true},
    {.name = "ca",
     .kind = ServerOptionKind::kText,
     .value = "FILE",
     .field = &ServerOptions::ca_file,
     .help = "CA certificate(s) that client certificates must chain to (PEM)"},
    {.name = "users",
     .kind = ServerOptionKind::kText,
     .value = "FILE",
     .field = &ServerOptions::users_file,
     .help = "users file written by \"vexlo-server adduser\""},
    {.name = "auth",
     .kind = ServerOptionKind::kAuth,
     .value = "file|pam[:SERVICE]|radius",
     .help = "where passwords are checked: the users file (default), or PAM's\n"
             "authentication and account checks of SERVICE (default {default},\n"
             "/etc/pam.d/{default}; any prompt but the password's refuses the\n"
             "login), or the RADIUS servers below"},
    {.name = "radius-server",
     .kind = ServerOptionKind::kRadiusServer,
     .value = "HOST[:PORT]",
     .help =
         "RADIUS server for logins (default port {default}; accounting goes to\n"
         "the next port); repeatable, tried in order when one does not answer"},
    {.name = "radius-secret-file",
     .kind = ServerOptionKind::kNonEmpty,
     .value = "FILE",
     .field = &RadiusSettings::secret_file,
     .help = "the servers' shared secret (one line), read once at start"},
    {.name = "radius-timeout",
     .kind = ServerOptionKind::kNumber,
     .value = "S",
     .field = &RadiusSettings::timeout,
     .min = 1,
     .max = 60,
     .help = "seconds to wait for each answer (default {default})"},
    {.name = "radius-retries",
     .kind = ServerOptionKind::kNumber,
     .value = "N",
     .field = &RadiusSettings::retries,
     .min = 0,
     .max = 10,
     .help =
         "retransmissions to one server before the next (default {default})"},
    {.name = "radius-nas-identifier",
     .kind = ServerOptionKind::kName,
     .value = "NAME",
     .field = &RadiusSettings::nas_identifier,
     .min = 1,
     .max = 253,
     .help = "NAS-Identifier of every request (default {default})"},
    {.name = "radius-accounting",
     .kind = ServerOptionKind::kSwitch,
     .field = &ServerOptions::radius_accounting,
     .help = "send accounting Start, Interim-Update and Stop records"},
    {.name = "radius-interim",
     .kind = ServerOptionKind::kNumber,
     .value = "S",
     .field = &ServerOptions::radius_interim,
     .min = 0,
     .max = 86400,
     .help = "seconds between Interim-Updates (default {default}; 0: none)"},
    {.name = "pool",
     .kind = ServerOptionKind::kCidr,
     .value = "CIDR",
     .field = &ServerOptions::pool,
     .help = "tunnel network; clients get its host addresses"},
    {.name = "user-config",
     .kind = ServerOptionKind::kText,
     .value = "DIR",
     .field = &ServerOptions::user_config_dir,
     .help =
         "per-user settings: the file DIR/USER, read at each login, with\n"
         "\"address IP\" (the user's fixed tunnel address, in the pool and\n"
         "kept for that user alone), \"route CIDR\" and \"dns IP\" "
         "(repeatable;\n"
         "given, they replace --route or --dns for that user) and \"mtu N\"\n"
         "(at most --mtu). No file: the global settings. A bad file refuses\n"
         "only that user (code 2), as does a second tunnel of a user whose\n"
         "fixed address is in use"},
    {.name = "server-address",
     .kind = ServerOptionKind::kAddress,
     .value = "IP",
     .field = &ServerOptions::server_address,
     .help = "the server's tunnel address (default: first host of the pool)"},
    {.name = "route",
     .kind = ServerOptionKind::kRoute,
     .value = "CIDR",
     .field = &ServerOptions::routes,
     .help = "route pushed to clients (repeatable; 0.0.0.0/0 for everything)"},
    {.name = "exclude-route",
     .kind = ServerOptionKind::kRoute,
     .value = "CIDR",
     .field = &ServerOptions::excluded_routes,
     .help = "excluded route pushed to clients (repeatable)"},
    {.name = "dns",
     .kind = ServerOptionKind::kAddress,
     .value = "IP",
     .field = &ServerOptions::dns_servers,
     .help = "DNS server pushed to clients (repeatable)"},
    {.name = "search-domain",
     .kind = ServerOptionKind::kNonEmpty,
     .value = "NAME",
     .field = &ServerOptions::search_domains,
     .help = "DNS search domain pushed to clients (repeatable)"},
    {.name = "mtu",
     .kind = ServerOptionKind::kNumber,
     .value = "N",
     .field = &ServerOptions::mtu,
     .min = 576,
     .max = 65535,
     .help = "tunnel MTU (default {default})"},
    {.name = "tls-ciphers",
     .kind = ServerOptionKind::kNonEmpty,
     .value = "LIST",
     .field = &ServerOptions::tls_ciphers,
     .help =
         "TLS 1.2 cipher suites, OpenSSL's syntax (default: ECDHE with\n"
         "AES-GCM or ChaCha20-Poly1305 only); TLS 1.3 suites are OpenSSL's"},
    {.name = "tls-groups",
     .kind = ServerOptionKind::kNonEmpty,
     .value = "LIST",
     .field = &ServerOptions::tls_groups,
     .help = "key exchange groups, e.g. X25519:P-256 (default: OpenSSL's)"},
    {.name = "crl",
     .kind = ServerOptionKind::kNonEmpty,
     .value = "FILE",
     .field = &ServerOptions::crl_file,
     .help =
         "CRLs (PEM) of the CAs: a revoked client certificate is refused in\n"
         "the handshake, and its tunnels are closed; read again when it\n"
         "changes. While it cannot be read or is past its next update, that\n"
         "is logged as an error and every client is refused"},
    {.name = "crl-soft",
     .kind = ServerOptionKind::kSwitch,
     .field = &ServerOptions::crl_soft,
     .help = "with --crl: a CRL file that cannot be used is only logged"},
    {.name = "client-to-client",
     .kind = ServerOptionKind::kSwitch,
     .field = &ServerOptions::client_to_client,
     .help = "let clients send to each other's tunnel addresses (by default a\n"
             "packet from a client to another pool address than the server's\n"
             "is dropped and counted as dropped_client_to_client)"},
    {.name = "match-cn",
     .kind = ServerOptionKind::kSwitch,
     .field = &ServerOptions::match_cn,
     .help = "a client certificate's common name must equal the user name\n"
             "(otherwise the login is refused as an authentication failure)"},
    {.name = "duplicate-certificates",
     .kind = ServerOptionKind::kSwitch,
     .field = &ServerOptions::duplicate_certificates,
     .help =
         "several tunnels may use one client certificate with one user\n"
         "name (by default a new tunnel of the pair replaces the older one at\n"
         "once: its client gets the close message, its address is freed)"},
    {.name = "protocol-version",
     .kind = ServerOptionKind::kNumber,
     .value = "0|1",
     .field = &ServerOptions::protocol_version,
     .min = 0,
     .max = 1,
     .help = "protocol version announced to clients (default {default})"},
    {.name = "refuse-code",
     .kind = ServerOptionKind::kNumber,
     .value = "N",
     .field = &ServerOptions::refuse_code,
     .min = 1,
     .max = 0x7fffffff,
     .help = "refuse every tunnel with result code N (testing)"},
    {.name = "close-after",
     .kind = ServerOptionKind::kNumber,
     .value = "SECONDS",
     .field = &ServerOptions::close_after,
     .min = 1,
     .max = 86400 * 365,
     .help = "close each tunnel this long after it opened (testing)"},
    {.name = "close-on-open",
     .kind = ServerOptionKind::kSwitch,
     .field = &ServerOptions::close_on_open,
     .help = "answer every open request with a close message (testing)"},
    {.name = "metrics",
     .kind = ServerOptionKind::kAddressPort,
     .value = "HOST:PORT",
     .field = &ServerOptions::metrics_address,
     .help =
         "serve Prometheus metrics on http://HOST:PORT/metrics (nothing else;\n"
         "at most 16 connections, 8 KiB requests, 5 s each)"},
    {.name = "metrics-per-user",
     .kind = ServerOptionKind::kSwitch,
     .field = &ServerOptions::metrics_per_user,
     .help =
         "also serve per-user metrics (open tunnels, bytes and packets each\n"
         "way), labelled by user name: one series per user"},
    {.name = "control",
     .kind = ServerOptionKind::kPath,
     .value = "PATH",
     .field = &ServerOptions::control_path,
     .help =
         "the management socket (default {default};\n"
         "its folder is made when missing); only root and the server's own\n"
         "user (see --user) may use it"},
    {.name = "user",
     .kind = ServerOptionKind::kNonEmpty,
     .value = "NAME",
     .field = &ServerOptions::user,
     .help = "once the device, the listener and the files are set up, run as\n"
             "this user with no capability left (the users file must then be\n"
             "readable by it: see --group)"},
    {.name = "group",
     .kind = ServerOptionKind::kNonEmpty,
     .value = "NAME",
     .field = &ServerOptions::group,
     .help = "the group to run in with --user (default: the user's own group)"},
    {.name = "log-file",
     .kind = ServerOptionKind::kText,
     .value = "PATH",
     .field = &ServerOptions::log_file,
     .help = "log file (default: standard error)"},
    {.name = "log-level",
     .kind = ServerOptionKind::kText,
     .value = "LEVEL",
     .field = &ServerOptions::log_level,
     .help = "panic, fatal, error, warn, info or debug (default {default})"},
    {.name = "config",
     .kind = ServerOptionKind::kConfigFile,
     .value = "FILE",
     .help = "read settings from FILE, one \"name value\" per line"},
    {.name = "help", .kind = ServerOptionKind::kHelp},
    {.name = "version",
     .kind = ServerOptionKind::kVersion,
     .with_previous = true},
    {.name = "max-handshakes",
     .kind = ServerOptionKind::kNumber,
     .value = "N",
     .field = &ServerOptions::max_handshakes,
     .min = 1,
     .max = 1000000,
     .section = ServerUsageSection::kLimits,
     .help = "TLS handshakes in progress at once (default {default}); when all "
             "are\n"
             "taken, the one that has waited longest is ended to make room"},
    {.name = "max-handshakes-per-source",
     .kind = ServerOptionKind::kNumber,
     .value = "N",
     .field = &ServerOptions::max_handshakes_per_source,
     .min = 1,
     .max = 1000000,
     .section = ServerUsageSection::kLimits,
     .help =
         "handshakes at once from one IPv4 address or IPv6 /64 (default "
         "{default});\n"
         "past it, that source's longest-waiting handshake is ended, one that\n"
         "has sent nothing yet first"},
    {.name = "handshake-timeout",
     .kind = ServerOptionKind::kNumber,
     .value = "S",
     .field = &ServerOptions::handshake_timeout,
     .min = 1,
     .max = 3600,
     .section = ServerUsageSection::kLimits,
     .help = "seconds for the TLS handshake, and again for the open request\n"
             "(default {default})"},
    {.name = "max-sessions",
     .kind = ServerOptionKind::kNumber,
     .value = "N",
     .field = &ServerOptions::max_sessions,
     .min = 1,
     .max = 1000000,
     .section = ServerUsageSection::kLimits,
     .help = "connections past their handshake (default {default})"},
    {.name = "max-sessions-per-user",
     .kind = ServerOptionKind::kNumber,
     .value = "N",
     .field = &ServerOptions::max_sessions_per_user,
     .min = 1,
     .max = 1000000,
     .section = ServerUsageSection::kLimits,
     .help = "open tunnels of one user (default {default})"},
    {.name = "logins-per-user",
     .kind = ServerOptionKind::kNumber,
     .value = "N",
     .field = &ServerOptions::logins_per_user,
     .min = 1,
     .max = 1000000,
     .section = ServerUsageSection::kLimits,
     .help =
         "logins per user name per minute (default {default}); with the users\n"
         "file, only names that it holds are counted"},
    {.name = "logins-per-source",
     .kind = ServerOptionKind::kNumber,
     .value = "N",
     .field = &ServerOptions::logins_per_source,
     .min = 1,
     .max = 1000000,
     .section = ServerUsageSection::kLimits,
     .help = "logins per source per minute (default {default})"},
    {.name = "login-workers",
     .kind = ServerOptionKind::kNumber,
     .value = "N",
     .field = &ServerOptions::login_workers,
     .min = 1,
     .max = 1000000,
     .section = ServerUsageSection::kLimits,
     .help = "threads that check passwords (default: one per core)"},
    {.name = "workers",
     .kind = ServerOptionKind::kNumber,
     .value = "N",
     .field = &ServerOptions::workers,
     .min = 1,
     .max = 1024,
     .section = ServerUsageSection::kLimits,
     .help =
         "event loops that carry the connections, each with its own queue of\n"
         "the tun device (default: one per core)"},
    {.name = "login-queue",
     .kind = ServerOptionKind::kNumber,
     .value = "N",
     .field = &ServerOptions::login_queue,
     .min = 1,
     .max = 1000000,
     .section = ServerUsageSection::kLimits,
     .help = "logins waiting for a worker, in arrival order (default "
             "{default}); one\n"
             "source or one user name may hold a quarter of it"},
    {.name = "login-wait",
     .kind = ServerOptionKind::kNumber,
     .value = "S",
     .field = &ServerOptions::login_wait,
     .min = 1,
     .max = 3600,
     .section = ServerUsageSection::kLimits,
     .help = "seconds a login may wait for a worker and its check (default\n"
             "{default}). A check still running then (a PAM module that hangs) "
             "holds\n"
             "its worker until it returns: logged, and counted as\n"
             "login_workers_held; the client is sent the close message"},
    {.name = "log-lines-per-client",
     .kind = ServerOptionKind::kNumber,
     .value = "N",
     .field = &ServerOptions::log_lines_per_client,
     .min = 1,
     .max = 1000000,
     .section = ServerUsageSection::kLimits,
     .help =
         "log lines about one source per minute (default {default}); then one\n"
         "line says how many were left out"},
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
