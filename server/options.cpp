// Flag and configuration-file parsing for vexlo-server.
#include "server/options.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <thread>

#include "common/text/config_text.h"
#include "server/address_pool.h"
#include "server/users.h"

namespace vexlo::server {
namespace {

template <typename T>
Result<T> ParseNumber(std::string_view name, std::string_view value, T min, T max) {
  T out{};
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), out);
  if (value.empty() || ec != std::errc() || end != value.data() + value.size() || out < min || out > max) {
    return Error::New("--" + std::string(name) + ": expected a number from " + std::to_string(min) + " to " +
                      std::to_string(max) + ", got \"" + std::string(value) + "\"");
  }
  return out;
}

Error BadValue(std::string_view name, std::string_view value, const Error& cause) {
  return Error::New("--" + std::string(name) + " \"" + std::string(value) + "\": " + cause.Message());
}

// Flags that take no value.
bool IsSwitch(std::string_view name) {
  return name == "help" || name == "version" || name == "close-on-open" || name == "match-cn" || name == "crl-soft" ||
         name == "client-to-client" || name == "duplicate-certificates" || name == "radius-accounting" ||
         name == "metrics-per-user";
}

// The settings that are a count of at least 1.
std::size_t ServerOptions::*CountSetting(std::string_view name) {
  static const std::pair<std::string_view, std::size_t ServerOptions::*> kCounts[] = {
      {"max-handshakes", &ServerOptions::max_handshakes},
      {"max-handshakes-per-source", &ServerOptions::max_handshakes_per_source},
      {"max-sessions", &ServerOptions::max_sessions},
      {"max-sessions-per-user", &ServerOptions::max_sessions_per_user},
      {"logins-per-user", &ServerOptions::logins_per_user},
      {"logins-per-source", &ServerOptions::logins_per_source},
      {"login-workers", &ServerOptions::login_workers},
      {"login-queue", &ServerOptions::login_queue},
      {"log-lines-per-client", &ServerOptions::log_lines_per_client},
  };
  for (const auto& [flag, member] : kCounts) {
    if (flag == name) return member;
  }
  return nullptr;
}

}  // namespace

std::size_t DefaultLoginWorkers() { return std::max(1u, std::thread::hardware_concurrency()); }

tun::IPv4Address ServerOptions::ServerAddress() const {
  return server_address ? *server_address : AddressPool::FirstHost(pool);
}

Result<net::Route> ParseRoute(std::string_view cidr) {
  auto parsed = tun::ParseCidr(cidr);
  if (!parsed) return parsed.error();
  auto network = tun::IPv4Address::FromUint32(parsed->address.ToUint32() & parsed->mask.ToUint32());
  return net::Route{network.String(), parsed->mask.String()};
}

Error ApplyOption(ServerOptions& o, std::string_view name, std::string_view value) {
  if (name == "listen") {
    auto colon = value.rfind(':');
    if (colon == std::string_view::npos) return Error::New("--listen: expected HOST:PORT");
    auto port = ParseNumber<std::uint16_t>(name, value.substr(colon + 1), 0, 65535);
    if (!port) return port.error();
    o.listen_host = std::string(value.substr(0, colon));
    o.listen_port = *port;
  } else if (name == "metrics") {
    auto colon = value.rfind(':');
    if (colon == std::string_view::npos || colon == 0) return Error::New("--metrics: expected ADDRESS:PORT");
    auto port = ParseNumber<std::uint16_t>(name, value.substr(colon + 1), 0, 65535);
    if (!port) return port.error();
    o.metrics_address = value;
  } else if (name == "control") {
    if (value.empty()) return Error::New("--control: expected a path");
    o.control_path = value;
  } else if (name == "cert") {
    o.cert_file = value;
  } else if (name == "key") {
    o.key_file = value;
  } else if (name == "ca") {
    o.ca_file = value;
  } else if (name == "users") {
    o.users_file = value;
  } else if (name == "user-config") {
    o.user_config_dir = value;
  } else if (name == "auth") {
    if (value == "file") {
      o.auth = ServerOptions::Auth::kUsersFile;
      o.pam_service.clear();
    } else if (value == "pam" || value.starts_with("pam:")) {
      const std::string_view service = value == "pam" ? kDefaultPamService : value.substr(4);
      // A name of a file in /etc/pam.d.
      const bool valid = !service.empty() && service.size() <= 64 && service.front() != '.' &&
                         std::all_of(service.begin(), service.end(), [](char c) {
                           return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
                         });
      if (!valid) return Error::New("--auth: a PAM service name is letters, digits, '-', '_' and '.'");
      o.auth = ServerOptions::Auth::kPam;
      o.pam_service = service;
    } else if (value == "radius") {
      o.auth = ServerOptions::Auth::kRadius;
      o.pam_service.clear();
    } else {
      return Error::New("--auth: expected file, pam, pam:SERVICE or radius");
    }
  } else if (name == "radius-server") {
    auto server = ParseRadiusServer(value);
    if (!server) return BadValue(name, value, server.error());
    o.radius.servers.push_back(*server);
  } else if (name == "radius-secret-file") {
    if (value.empty()) return Error::New("--radius-secret-file: empty value");
    o.radius.secret_file = value;
  } else if (name == "radius-nas-identifier") {
    if (value.empty() || value.size() > 253) return Error::New("--radius-nas-identifier: 1 to 253 characters");
    o.radius.nas_identifier = value;
  } else if (name == "radius-timeout") {
    auto seconds = ParseNumber<std::int64_t>(name, value, 1, 60);
    if (!seconds) return seconds.error();
    o.radius.timeout = std::chrono::seconds(*seconds);
  } else if (name == "radius-retries") {
    auto retries = ParseNumber<int>(name, value, 0, 10);
    if (!retries) return retries.error();
    o.radius.retries = *retries;
  } else if (name == "radius-interim") {
    auto seconds = ParseNumber<std::int64_t>(name, value, 0, 86400);
    if (!seconds) return seconds.error();
    o.radius_interim = std::chrono::seconds(*seconds);
  } else if (name == "radius-accounting") {
    if (!value.empty()) return Error::New("--radius-accounting takes no value");
    o.radius_accounting = true;
  } else if (name == "pool") {
    auto pool = tun::ParseCidr(value);
    if (!pool) return BadValue(name, value, pool.error());
    o.pool = *pool;
  } else if (name == "server-address") {
    auto address = tun::IPv4Address::Parse(value);
    if (!address) return BadValue(name, value, address.error());
    o.server_address = *address;
  } else if (name == "route" || name == "exclude-route") {
    auto route = ParseRoute(value);
    if (!route) return BadValue(name, value, route.error());
    (name == "route" ? o.routes : o.excluded_routes).push_back(*route);
  } else if (name == "dns") {
    auto address = tun::IPv4Address::Parse(value);
    if (!address) return BadValue(name, value, address.error());
    o.dns_servers.push_back(address->String());
  } else if (name == "search-domain") {
    if (value.empty()) return Error::New("--search-domain: empty value");
    o.search_domains.emplace_back(value);
  } else if (name == "mtu") {
    auto mtu = ParseNumber<std::int64_t>(name, value, 576, 65535);
    if (!mtu) return mtu.error();
    o.mtu = *mtu;
  } else if (name == "protocol-version") {
    auto version = ParseNumber<std::uint64_t>(name, value, 0, 1);
    if (!version) return version.error();
    o.protocol_version = *version;
  } else if (name == "refuse-code") {
    auto code = ParseNumber<std::int64_t>(name, value, 1, 0x7fffffff);
    if (!code) return code.error();
    o.refuse_code = *code;
  } else if (name == "close-after") {
    auto seconds = ParseNumber<std::int64_t>(name, value, 1, 86400 * 365);
    if (!seconds) return seconds.error();
    o.close_after = std::chrono::seconds(*seconds);
  } else if (name == "close-on-open") {
    if (!value.empty()) return Error::New("--close-on-open takes no value");
    o.close_on_open = true;
  } else if (auto count = CountSetting(name)) {
    auto n = ParseNumber<std::size_t>(name, value, 1, 1000000);
    if (!n) return n.error();
    o.*count = *n;
  } else if (name == "handshake-timeout" || name == "login-wait") {
    auto seconds = ParseNumber<std::int64_t>(name, value, 1, 3600);
    if (!seconds) return seconds.error();
    (name == "login-wait" ? o.login_wait : o.handshake_timeout) = std::chrono::seconds(*seconds);
  } else if (name == "match-cn" || name == "duplicate-certificates") {
    if (!value.empty()) return Error::New("--" + std::string(name) + " takes no value");
    (name == "match-cn" ? o.match_cn : o.duplicate_certificates) = true;
  } else if (name == "tls-ciphers" || name == "tls-groups" || name == "crl") {
    if (value.empty()) return Error::New("--" + std::string(name) + ": empty value");
    (name == "crl" ? o.crl_file : name == "tls-groups" ? o.tls_groups : o.tls_ciphers) = value;
  } else if (name == "metrics-per-user") {
    if (!value.empty()) return Error::New("--metrics-per-user takes no value");
    o.metrics_per_user = true;
  } else if (name == "client-to-client") {
    if (!value.empty()) return Error::New("--client-to-client takes no value");
    o.client_to_client = true;
  } else if (name == "crl-soft") {
    if (!value.empty()) return Error::New("--crl-soft takes no value");
    o.crl_soft = true;
  } else if (name == "user" || name == "group") {
    if (value.empty()) return Error::New("--" + std::string(name) + ": empty value");
    (name == "user" ? o.user : o.group) = value;
  } else if (name == "log-file") {
    o.log_file = value;
  } else if (name == "log-level") {
    o.log_level = value;
  } else {
    return Error::New("unknown option --" + std::string(name));
  }
  return Error();
}

namespace {

// status [--json], kick TARGET and reload, each with [--control PATH].
Result<ServerCommand> ParseManagementCommand(std::span<const std::string> args) {
  ServerCommand command;
  const std::string& verb = args[0];
  command.kind = verb == "status" ? ServerCommand::Kind::kStatus
                 : verb == "kick" ? ServerCommand::Kind::kKick
                                  : ServerCommand::Kind::kReload;
  std::vector<std::string> positional;
  for (std::size_t i = 1; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg == "--json" && command.kind == ServerCommand::Kind::kStatus) {
      command.json = true;
    } else if (arg == "--control" || arg.starts_with("--control=")) {
      if (arg.size() > 9) {
        command.control_path = arg.substr(10);
      } else if (i + 1 < args.size()) {
        command.control_path = args[++i];
      } else {
        return Error::New("--control: missing value");
      }
      if (command.control_path.empty()) return Error::New("--control: expected a path");
    } else if (arg.starts_with("--")) {
      return Error::New("unknown option " + std::string(arg));
    } else {
      positional.emplace_back(arg);
    }
  }
  if (command.kind == ServerCommand::Kind::kKick) {
    if (positional.size() != 1 || positional[0].empty()) {
      return Error::New("usage: vexlo-server kick USER|ADDRESS [--control PATH]");
    }
    command.target = positional[0];
  } else if (!positional.empty()) {
    return Error::New("unexpected argument \"" + positional[0] + "\"");
  }
  return command;
}

}  // namespace

Result<ServerCommand> ParseServerCommand(std::span<const std::string> args) {
  ServerCommand command;
  if (!args.empty() && (args[0] == "status" || args[0] == "kick" || args[0] == "reload")) {
    return ParseManagementCommand(args);
  }
  if (!args.empty() && args[0] == "adduser") {
    command.kind = ServerCommand::Kind::kAddUser;
    std::vector<std::string> positional;
    for (std::size_t i = 1; i < args.size(); ++i) {
      std::string_view arg = args[i];
      if (arg == "--iterations" || arg.starts_with("--iterations=")) {
        std::string_view value;
        if (arg.size() > 12) {
          value = arg.substr(13);
        } else if (i + 1 < args.size()) {
          value = args[++i];
        } else {
          return Error::New("--iterations: missing value");
        }
        auto n = ParseNumber<std::uint32_t>("iterations", value, 1000, 0x7fffffff);
        if (!n) return n.error();
        command.iterations = *n;
      } else if (arg.starts_with("--")) {
        return Error::New("unknown option " + std::string(arg));
      } else {
        positional.emplace_back(arg);
      }
    }
    if (positional.size() != 2) return Error::New("usage: vexlo-server adduser FILE USER");
    command.users_file = positional[0];
    command.user = positional[1];
    if (!ValidUserName(command.user)) {
      return Error::New("invalid user name: use 1 to 64 printable characters without ':' or blanks");
    }
    return command;
  }

  // Settings in order: each --config file where it stands, the flags around it.
  std::vector<std::pair<std::string, std::string>> settings;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (!arg.starts_with("--") || arg.size() == 2) return Error::New("unexpected argument \"" + std::string(arg) + "\"");
    std::string_view name = arg.substr(2);
    std::string value;
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    } else if (IsSwitch(name)) {
      value = "";
    } else if (i + 1 < args.size()) {
      value = args[++i];
    } else {
      return Error::New("--" + std::string(name) + ": missing value");
    }
    if (name == "help") {
      command.kind = ServerCommand::Kind::kHelp;
      return command;
    }
    if (name == "version") {
      command.kind = ServerCommand::Kind::kVersion;
      return command;
    }
    if (name == "config") {
      auto pairs = text::ReadConfigFile(value);
      if (!pairs) return pairs.error();
      for (auto& pair : *pairs) {
        if (pair.first == "config") return Error::New(value + ": a configuration file cannot include another");
        settings.push_back(std::move(pair));
      }
      continue;
    }
    settings.emplace_back(std::string(name), std::move(value));
  }

  ServerOptions& o = command.options;
  bool have_pool = false;
  for (const auto& [name, value] : settings) {
    if (Error e = ApplyOption(o, name, value)) return e;
    have_pool = have_pool || name == "pool";
  }
  struct Required {
    const char* flag;
    const std::string& value;
  };
  for (const Required& r : {Required{"--cert", o.cert_file}, Required{"--key", o.key_file},
                            Required{"--ca", o.ca_file}}) {
    if (r.value.empty()) return Error::New(std::string(r.flag) + " is required");
  }
  const bool radius = o.auth == ServerOptions::Auth::kRadius || o.radius_accounting;
  if (radius && o.radius.servers.empty()) {
    return Error::New(std::string(o.auth == ServerOptions::Auth::kRadius ? "--auth radius" : "--radius-accounting") +
                      " needs --radius-server");
  }
  if (radius && o.radius.secret_file.empty()) {
    return Error::New(std::string(o.auth == ServerOptions::Auth::kRadius ? "--auth radius" : "--radius-accounting") +
                      " needs --radius-secret-file");
  }
  if (o.radius.servers.size() > kMaxRadiusServers) {
    return Error::New("--radius-server: at most " + std::to_string(kMaxRadiusServers) + " servers");
  }
  if (o.auth == ServerOptions::Auth::kUsersFile && o.users_file.empty()) {
    return Error::New("--users is required (or --auth pam or radius)");
  }
  if (o.auth != ServerOptions::Auth::kUsersFile && !o.users_file.empty()) {
    return Error::New("--users is for --auth file");
  }
  if (!have_pool) return Error::New("--pool is required");
  if (!o.group.empty() && o.user.empty()) return Error::New("--group needs --user");
  if (o.crl_soft && o.crl_file.empty()) return Error::New("--crl-soft needs --crl");
  if (o.metrics_per_user && o.metrics_address.empty()) return Error::New("--metrics-per-user needs --metrics");
  if (auto pool = AddressPool::New(o.pool, o.ServerAddress()); !pool) return pool.error();
  const std::uint32_t pool_mask = o.pool.mask.ToUint32();
  const std::uint32_t pool_network = o.pool.address.ToUint32() & pool_mask;
  for (const net::Route& route : o.routes) {
    auto network = tun::IPv4Address::Parse(route.Address);
    auto mask = tun::IPv4Address::Parse(route.Netmask);
    if (!network || !mask) continue;  // ParseRoute made it; cannot happen
    const bool inside =
        (mask->ToUint32() & pool_mask) == pool_mask && (network->ToUint32() & pool_mask) == pool_network;
    if (inside) {
      return Error::New("--route " + tun::CidrText(*network, *mask) + " is the pool " +
                        tun::CidrText(tun::IPv4Address::FromUint32(pool_network), o.pool.mask) +
                        " or inside it: clients reach the pool through the tunnel already, and could not add "
                        "the route; leave it out");
    }
  }
  return command;
}

std::string ServerUsage() {
  return R"(usage: vexlo-server --cert FILE --key FILE --ca FILE --users FILE --pool CIDR [options]
       vexlo-server --cert FILE --key FILE --ca FILE --auth radius --radius-server HOST[:PORT]
                    --radius-secret-file FILE --pool CIDR [options]
       vexlo-server --cert FILE --key FILE --ca FILE --auth pam[:SERVICE] --pool CIDR [options]
       vexlo-server adduser FILE USER [--iterations N]   (password read from standard input)
       vexlo-server status [--json] [--control PATH]
       vexlo-server kick USER|ADDRESS [--control PATH]
       vexlo-server reload [--control PATH]

Serves TLS tunnels on one Linux TUN device. Clients must present a certificate signed by
the CA and a user name and password that the users file, the host's PAM stack or a RADIUS
server accepts.

  --listen HOST:PORT       address to listen on (default 0.0.0.0:443)
  --cert FILE, --key FILE  server certificate chain and private key (PEM)
  --ca FILE                CA certificate(s) that client certificates must chain to (PEM)
  --users FILE             users file written by "vexlo-server adduser"
  --auth file|pam[:SERVICE]|radius
                           where passwords are checked: the users file (default), or PAM's
                           authentication and account checks of SERVICE (default vexlo,
                           /etc/pam.d/vexlo; any prompt but the password's refuses the
                           login), or the RADIUS servers below
  --radius-server HOST[:PORT]
                           RADIUS server for logins (default port 1812; accounting goes to
                           the next port); repeatable, tried in order when one does not answer
  --radius-secret-file FILE
                           the servers' shared secret (one line), read once at start
  --radius-timeout S       seconds to wait for each answer (default 3)
  --radius-retries N       retransmissions to one server before the next (default 2)
  --radius-nas-identifier NAME
                           NAS-Identifier of every request (default vexlo-server)
  --radius-accounting      send accounting Start, Interim-Update and Stop records
  --radius-interim S       seconds between Interim-Updates (default 600; 0: none)
  --pool CIDR              tunnel network; clients get its host addresses
  --user-config DIR        per-user settings: the file DIR/USER, read at each login, with
                           "address IP" (the user's fixed tunnel address, in the pool and
                           kept for that user alone), "route CIDR" and "dns IP" (repeatable;
                           given, they replace --route or --dns for that user) and "mtu N"
                           (at most --mtu). No file: the global settings. A bad file refuses
                           only that user (code 2), as does a second tunnel of a user whose
                           fixed address is in use
  --server-address IP      the server's tunnel address (default: first host of the pool)
  --route CIDR             route pushed to clients (repeatable; 0.0.0.0/0 for everything)
  --exclude-route CIDR     excluded route pushed to clients (repeatable)
  --dns IP                 DNS server pushed to clients (repeatable)
  --search-domain NAME     DNS search domain pushed to clients (repeatable)
  --mtu N                  tunnel MTU (default 1400)
  --tls-ciphers LIST       TLS 1.2 cipher suites, OpenSSL's syntax (default: ECDHE with
                           AES-GCM or ChaCha20-Poly1305 only); TLS 1.3 suites are OpenSSL's
  --tls-groups LIST        key exchange groups, e.g. X25519:P-256 (default: OpenSSL's)
  --crl FILE               CRLs (PEM) of the CAs: a revoked client certificate is refused in
                           the handshake, and its tunnels are closed; read again when it
                           changes. While it cannot be read or is past its next update, that
                           is logged as an error and every client is refused
  --crl-soft               with --crl: a CRL file that cannot be used is only logged
  --client-to-client       let clients send to each other's tunnel addresses (by default a
                           packet from a client to another pool address than the server's
                           is dropped and counted as dropped_client_to_client)
  --match-cn               a client certificate's common name must equal the user name
                           (otherwise the login is refused as an authentication failure)
  --duplicate-certificates several tunnels may use one client certificate with one user
                           name (by default a new tunnel of the pair replaces the older one at
                           once: its client gets the close message, its address is freed)
  --protocol-version 0|1   protocol version announced to clients (default 1)
  --refuse-code N          refuse every tunnel with result code N (testing)
  --close-after SECONDS    close each tunnel this long after it opened (testing)
  --close-on-open          answer every open request with a close message (testing)
  --metrics HOST:PORT      serve Prometheus metrics on http://HOST:PORT/metrics (nothing else;
                           at most 16 connections, 8 KiB requests, 5 s each)
  --metrics-per-user       also serve per-user metrics (open tunnels, bytes and packets each
                           way), labelled by user name: one series per user
  --control PATH           the management socket (default /run/vexlo-server/control.sock;
                           its folder is made when missing); only root and the server's own
                           user (see --user) may use it
  --user NAME              once the device, the listener and the files are set up, run as
                           this user with no capability left (the users file must then be
                           readable by it: see --group)
  --group NAME             the group to run in with --user (default: the user's own group)
  --log-file PATH          log file (default: standard error)
  --log-level LEVEL        panic, fatal, error, warn, info or debug (default info)
  --config FILE            read settings from FILE, one "name value" per line
  --help, --version

Limits (each a whole number from 1). Load is never a refusal: a login the server cannot take
now gets the close message before its open result, and the client tries again on its own
schedule; a connection it cannot take before the TLS handshake is closed at once. Each is
counted, and closed connections are logged at most once a second:
  --max-handshakes N       TLS handshakes in progress at once (default 64); when all are
                           taken, the one that has waited longest is ended to make room
  --max-handshakes-per-source N
                           handshakes at once from one IPv4 address or IPv6 /64 (default 8);
                           past it, that source's longest-waiting handshake is ended, one that
                           has sent nothing yet first
  --handshake-timeout S    seconds for the TLS handshake, and again for the open request
                           (default 10)
  --max-sessions N         connections past their handshake (default 512)
  --max-sessions-per-user N
                           open tunnels of one user (default 4)
  --logins-per-user N      logins per user name per minute (default 10); with the users
                           file, only names that it holds are counted
  --logins-per-source N    logins per source per minute (default 30)
  --login-workers N        threads that check passwords (default: one per core)
  --login-queue N          logins waiting for a worker, in arrival order (default 512); one
                           source or one user name may hold a quarter of it
  --login-wait S           seconds a login may wait for a worker and its check (default
                           30). A check still running then (a PAM module that hangs) holds
                           its worker until it returns: logged, and counted as
                           login_workers_held; the client is sent the close message
  --log-lines-per-client N log lines about one source per minute (default 30); then one
                           line says how many were left out
  The descriptor limit is raised to its hard limit at start; session and handshake limits
  that would not fit in it are lowered, with a warning. A --route equal to the pool or
  inside it is refused.

Open result codes: 1 authentication failed, 2 no free address, 3 unsupported tunnel type,
4 the tun device failed. Codes 5 to 7 (too many tunnels, too many logins, busy) are not
sent: the close message stands for them.

Counters: on SIGUSR1 and every minute a "counters" line at info level gives the open tunnels
(sessions), connections past their handshake (connected), handshakes in progress, pool
addresses in use, logins waiting (login_queue) and being checked (login_checks), login
workers held by checks that ran past their wait (login_workers_held), packets and bytes each
way (packets_in, bytes_in: from clients; packets_out, bytes_out), drops each way (dropped_in,
dropped_out), packets from one client to another's address (dropped_client_to_client),
packets to clients shed at the tunnel's entrance on a long path (shed_at_entrance),
failed handshakes, failed accepts, and refusals by reason: refused_handshakes,
refused_source_handshakes, refused_evicted_handshakes, refused_sessions, refused_user_sessions,
refused_user_logins, refused_source_logins, refused_login_busy, refused_no_address,
refused_authentication, refused_certificate_name, refused_resources, refused_user_config.

Management: a running server answers these on its control socket (--control PATH names it;
the same --control goes with each command):
  status [--json]          each open tunnel: user, certificate common name, real address and
                           port, tunnel address, connected since, bytes and packets each way
                           (in: from the client), TLS version and cipher suite
  kick USER|ADDRESS        closes in order the tunnels of a user, of a tunnel address or of a
                           real address (with or without its port); the clients reconnect
  reload                   reads the users file and the CRL file again now (they are also
                           read again whenever they change)
  Exit status: 0 done, 1 no server answers or it refused, 2 usage error.
)";
}

}  // namespace vexlo::server
