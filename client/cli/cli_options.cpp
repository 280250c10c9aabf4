// Parsing of vexlo's command line.
#include "client/cli/cli_options.h"

#include <charconv>
#include <string_view>

#include "client/cli/control_protocol.h"
#include "common/cryptoutil/cipher_suites.h"
#include "common/text/config_text.h"

namespace vexlo::cli {
namespace {

Result<std::int64_t> ParseCount(std::string_view flag, std::string_view value) {
  std::int64_t out = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), out);
  if (value.empty() || ec != std::errc() || end != value.data() + value.size() || out < 0 || out > 1000000) {
    return Error::New(std::string(flag) + ": expected a whole number from 0, got \"" + std::string(value) + "\"");
  }
  return out;
}

Result<bool> ParseSwitch(std::string_view flag, std::string_view value) {
  if (value == "true" || value == "yes" || value == "1") return true;
  if (value == "false" || value == "no" || value == "0") return false;
  return Error::New(std::string(flag) + ": expected true or false, got \"" + std::string(value) + "\"");
}

// Options that take no value on the command line; a --config file gives them true or false.
bool IsSwitch(std::string_view name) {
  return name == "no-route" || name == "dns" || name == "no-reconnect" || name == "block" || name == "no-block" ||
         name == "allow-lan";
}

Result<std::vector<std::string>> ParseCipherSuites(std::string_view value) {
  std::vector<std::string> names;
  while (!value.empty()) {
    auto comma = value.find(',');
    std::string_view name = value.substr(0, comma);
    value.remove_prefix(comma == std::string_view::npos ? value.size() : comma + 1);
    if (name.empty()) continue;
    if (!cryptoutil::LookupCipherSuite(name)) return Error::New("--cipher-suites: unknown cipher suite " + std::string(name));
    names.emplace_back(name);
  }
  if (names.empty()) return Error::New("--cipher-suites: no cipher suite named");
  return names;
}

bool IsValuedOption(std::string_view name) {
  return name == "log-file" || name == "log-level" || name == "max-retries" || name == "connect-timeout" ||
         name == "cipher-suites" || name == "name" || name == "reconnect";
}

// status [NAME] [--json], disconnect NAME, list [--json].
Result<CliCommand> ParseControlCommand(CliCommand::Kind kind, std::span<const std::string> args) {
  CliCommand command;
  command.kind = kind;
  const std::string_view verb = args[0];
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--json" && kind != CliCommand::Kind::kDisconnect) {
      command.json = true;
    } else if (arg.starts_with("-")) {
      return Error::New("unknown option " + arg);
    } else if (command.name.empty() && kind != CliCommand::Kind::kList) {
      if (Error e = control::CheckTunnelName(arg)) return e;
      command.name = arg;
    } else {
      return Error::New("unexpected argument \"" + arg + "\"");
    }
  }
  if (kind == CliCommand::Kind::kDisconnect && command.name.empty()) {
    return Error::New(std::string(verb) + ": missing NAME");
  }
  return command;
}

}  // namespace

Error ApplyCliOption(CliOptions& o, std::string_view name, std::string_view value) {
  const std::string flag = "--" + std::string(name);
  if (IsSwitch(name)) {
    auto on = ParseSwitch(flag, value);
    if (!on) return on.error();
    if (name == "no-reconnect") {
      o.reconnect = !*on;
    } else if (name == "block" || name == "no-block") {
      const auto chosen = name == "block" ? CliOptions::Block::kOn : CliOptions::Block::kOff;
      if (*on) {
        o.block = chosen;
      } else if (o.block == chosen) {
        o.block = CliOptions::Block::kAuto;
      }
    } else {
      (name == "dns" ? o.dns : name == "allow-lan" ? o.allow_lan : o.no_route) = *on;
    }
  } else if (name == "reconnect") {
    auto on = ParseSwitch(flag, value);
    if (!on) return on.error();
    o.reconnect = *on;
  } else if (name == "log-file") {
    if (value.empty()) return Error::New("--log-file: empty path");
    o.log_file = value;
  } else if (name == "log-level") {
    o.log_level = value;
  } else if (name == "max-retries") {
    auto n = ParseCount(flag, value);
    if (!n) return n.error();
    o.max_retries = *n;
  } else if (name == "connect-timeout") {
    auto n = ParseCount(flag, value);
    if (!n) return n.error();
    o.connect_timeout = *n;
  } else if (name == "cipher-suites") {
    auto names = ParseCipherSuites(value);
    if (!names) return names.error();
    o.cipher_suites = std::move(*names);
  } else if (name == "name") {
    if (Error e = control::CheckTunnelName(value)) return Wrap("--name: ", e);
    o.name = value;
  } else {
    return Error::New("unknown option " + flag);
  }
  return Error();
}

Result<CliCommand> ParseCliCommand(std::span<const std::string> args) {
  CliCommand command;
  if (args.empty()) return Error::New("missing command");
  for (const std::string& arg : args) {
    if (arg == "--help" || arg == "-h") {
      command.kind = CliCommand::Kind::kHelp;
      return command;
    }
    if (arg == "--version") {
      command.kind = CliCommand::Kind::kVersion;
      return command;
    }
  }
  if (args[0] == "status") return ParseControlCommand(CliCommand::Kind::kStatus, args);
  if (args[0] == "disconnect") return ParseControlCommand(CliCommand::Kind::kDisconnect, args);
  if (args[0] == "list") return ParseControlCommand(CliCommand::Kind::kList, args);
  if (args[0] != "connect") return Error::New("unknown command \"" + args[0] + "\"");

  // Settings in order: each --config file where it stands, the flags around it.
  CliOptions& o = command.options;
  text::ConfigSettings settings;
  for (std::size_t i = 1; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (!arg.starts_with("--")) {
      if (!o.profile_path.empty()) return Error::New("unexpected argument \"" + std::string(arg) + "\"");
      o.profile_path = arg;
      continue;
    }
    std::string_view flag = arg;
    std::string value;
    bool has_value = false;
    if (auto eq = arg.find('='); eq != std::string_view::npos) {
      flag = arg.substr(0, eq);
      value = arg.substr(eq + 1);
      has_value = true;
    }
    std::string_view name = flag.substr(2);
    if (IsSwitch(name)) {
      if (has_value) return Error::New(std::string(flag) + " takes no value");
      settings.emplace_back(std::string(name), "true");
      continue;
    }
    if (!IsValuedOption(name) && name != "config") return Error::New("unknown option " + std::string(flag));
    if (!has_value) {
      if (i + 1 >= args.size()) return Error::New(std::string(flag) + ": missing value");
      value = args[++i];
    }
    if (name != "config") {
      settings.emplace_back(std::string(name), std::move(value));
      continue;
    }
    auto file = text::ReadConfigFile(value);
    if (!file) return file.error();
    for (auto& setting : *file) {
      if (setting.first == "config") return Error::New(value + ": a configuration file cannot include another");
      settings.push_back(std::move(setting));
    }
  }
  for (const auto& [name, value] : settings) {
    if (Error e = ApplyCliOption(o, name, value)) return e;
  }
  if (o.profile_path.empty()) return Error::New("connect: missing PROFILE.json");
  if (o.name.empty()) {
    o.name = control::TunnelNameOfProfile(o.profile_path);
    if (Error e = control::CheckTunnelName(o.name)) return Error::New(e.Message() + "; name the tunnel with --name");
  }
  return command;
}

std::string CliUsage() {
  return R"(usage: vexlo connect PROFILE.json [options]
       vexlo status [NAME] [--json]
       vexlo disconnect NAME
       vexlo list [--json]
       vexlo --help | --version

connect: connects with a profile and keeps the tunnel up until interrupted (SIGINT, SIGTERM or
SIGHUP) or told to disconnect. A tunnel that is lost is asked for again on the retry schedule
(2, 4, ... 256 seconds, each wait spread at random by up to a quarter); a refusal by the
server ends the run.
Every notification is printed as one line on standard output. A missing password or
PKCS#12 password is asked for on the terminal. When NOTIFY_SOCKET is set (as systemd sets
it for a Type=notify service), READY=1 is sent to it once the tunnel is connected and
STOPPING=1 when the client begins to stop.
Leak protection: while the server pushes the default route, nothing leaves the host outside
the tunnel (IPv6 and DNS included), from the first tunnel through every reconnect and retry
until the tunnel is stopped; an nftables table "inet vexlo_NAME" that the kernel removes when
vexlo ends in any way. A table that cannot be set up ends the run with exit status 4.

  --log-file PATH        write the log to PATH (default: standard error)
  --log-level LEVEL      panic, fatal, error, warn, info or debug (default info)
  --max-retries N        give up after N failed attempts in a row (default 0: never); after
                         a lost tunnel the count starts again
  --connect-timeout S    time limit of one dial and TLS handshake, in seconds (default 5)
  --cipher-suites A,B    TLS cipher suites to offer, by IANA name
  --no-route             leave the routing table alone
  --no-reconnect         end with status 4 when an established tunnel is lost (read error,
                         time-out, the server gone, a silent path) instead of asking for it
                         again on the retry schedule (config: "reconnect no")
  --dns                  apply the DNS servers and search domains that the server pushes to
                         the tunnel device, through systemd-resolved where it runs, else
                         resolvconf (never by writing /etc/resolv.conf); undone whenever
                         the tunnel ends. Without it, name resolution is left alone
  --block                block everything outside the tunnel for a split tunnel too (by
                         default only while the server pushes the default route)
  --no-block             never block traffic outside the tunnel
  --allow-lan            while blocking, let through the networks of the host's own
                         addresses and link-local and multicast traffic (DNS still only
                         through the tunnel)
  --name NAME            the tunnel's name (default: the profile's file name without its
                         extension; letters, digits, '-', '_' and '.', at most 64)
  --config FILE          read options from FILE, one "name value" per line with the long
                         option names ("max-retries 3", "no-route true", "dns yes",
                         "reconnect no"); the options on the command line are applied in
                         order around it

While it runs, the tunnel answers on the control socket /run/vexlo/NAME.sock (mode 0600; the
folder is $VEXLO_RUN_DIR when set);
a second connect with the same name is refused.

status: the state, server, tunnel address, routes, bytes and packets each way, the time
connected, the last error and the leak protection (on or off, and what it lets through) of the
tunnel NAME (without NAME: the only one running); with --json one JSON object.
disconnect: stops the tunnel NAME in order, as SIGTERM does, and waits until it has ended.
list: one line per running tunnel (with --json a JSON list of the status objects).

Exit status of connect: 0 stopped in order, 2 usage or profile error, 3 authentication failed,
4 the tunnel ended with another error (with --no-reconnect, a lost tunnel too), 5 the attempt
limit was reached, 128 + the signal's number (130 for SIGINT) when stopped before connecting.
status, disconnect and list: 0 done, 1 no such tunnel or no answer, 2 usage error.
)";
}

}  // namespace vexlo::cli
