// The command line of vexlo, the Linux headless client: the options of connect, each described
// once in kCliOptions (its name, kind, settings key, default and help), which the parser, the
// --config reader, the usage text (and so the manual page) and the settings all read.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "client/core/settings.h"
#include "common/errors/error.h"

namespace vexlo::cli {

struct CliOptions {
  std::string profile_path;
  std::string log_file;                        // empty: standard error
  std::string log_level = "info";
  std::optional<std::int64_t> max_retries;     // unset: the core's default
  std::optional<std::int64_t> connect_timeout; // seconds; unset: the core's default
  std::vector<std::string> cipher_suites;
  bool no_route = false;
  std::string name;  // the tunnel's name: --name, else the profile file's stem
  bool dns = false;  // apply the pushed DNS settings to the tunnel (dns_setup.h)
  bool reconnect = true;  // a lost connection is retried on the schedule; --no-reconnect ends the run
  // Leak protection (leak_guard_setup.h): kAuto blocks while a tunnel takes the default route,
  // kOn (--block) for a split tunnel too, kOff (--no-block) never.
  enum class Block { kAuto, kOn, kOff };
  Block block = Block::kAuto;
  bool allow_lan = false;  // --allow-lan: the local networks stay reachable while blocked
};

// How an option takes its value.
enum class CliOptionKind {
  kSwitch,        // none on the command line; true or false (yes/no, 1/0) in a configuration file
  kBoolean,       // true or false (yes/no, 1/0)
  kCount,         // a whole number from 0 to 1000000
  kText,          // any text
  kPath,          // a path, not empty
  kCipherSuites,  // IANA cipher suite names, separated by commas
  kTunnelName,    // a tunnel name (control_protocol.h)
  kConfigFile,    // a configuration file, read where it stands (never inside another)
};

// Where a switch's value goes besides a plain flag: the negation of a flag, or a choice of the
// leak protection that "false" undoes (back to kAuto) only while it is the choice in force.
struct CliNegated {
  bool CliOptions::*flag;
};
struct CliBlockChoice {
  CliOptions::Block choice;
};
using CliField = std::variant<std::monostate, bool CliOptions::*, CliNegated, CliBlockChoice,
                              std::string CliOptions::*, std::optional<std::int64_t> CliOptions::*,
                              std::vector<std::string> CliOptions::*>;

struct CliOption {
  std::string_view name;  // --NAME on the command line, NAME in a configuration file
  CliOptionKind kind = CliOptionKind::kText;
  std::string_view value = {};    // the value's name in the usage ("N"); empty for a switch
  CliField field = {};            // where the value goes
  std::string_view setting = {};  // the settings key that is given the value when it is set; empty: none
  std::optional<std::int64_t> unset = {};  // a setting's value while the option is not given (the core's)
  // The usage text's lines; "{default}" stands for the default (unset, else the field's own).
  // Empty: the option is not shown.
  std::string_view help = {};
};

// Options in the order of the usage text. Switches that are not given read as false.
inline constexpr CliOption kCliOptions[] = {
    {.name = "log-file", .kind = CliOptionKind::kPath, .value = "PATH", .field = &CliOptions::log_file,
     .help = "write the log to PATH (default: standard error)"},
    {.name = "log-level", .kind = CliOptionKind::kText, .value = "LEVEL", .field = &CliOptions::log_level,
     .setting = core::kLogLevelKey, .help = "panic, fatal, error, warn, info or debug (default {default})"},
    {.name = "max-retries", .kind = CliOptionKind::kCount, .value = "N", .field = &CliOptions::max_retries,
     .setting = core::kMaxRetries.key, .unset = core::kMaxRetries.unset,
     .help = "give up after N failed attempts in a row (default {default}: never); after\n"
             "a lost tunnel the count starts again"},
    {.name = "connect-timeout", .kind = CliOptionKind::kCount, .value = "S", .field = &CliOptions::connect_timeout,
     .setting = core::kConnectTimeout.key, .unset = core::kConnectTimeout.unset,
     .help = "time limit of one dial and TLS handshake, in seconds (default {default})"},
    {.name = "cipher-suites", .kind = CliOptionKind::kCipherSuites, .value = "A,B", .field = &CliOptions::cipher_suites,
     .setting = core::kCipherSuitesKey, .help = "TLS cipher suites to offer, by IANA name"},
    {.name = "no-route", .kind = CliOptionKind::kSwitch, .field = &CliOptions::no_route,
     .help = "leave the routing table alone"},
    {.name = "no-reconnect", .kind = CliOptionKind::kSwitch, .field = CliNegated{&CliOptions::reconnect},
     .help = "end with status 4 when an established tunnel is lost (read error,\n"
             "time-out, the server gone, a silent path) instead of asking for it\n"
             "again on the retry schedule (config: \"reconnect no\")"},
    {.name = "dns", .kind = CliOptionKind::kSwitch, .field = &CliOptions::dns,
     .help = "apply the DNS servers and search domains that the server pushes to\n"
             "the tunnel device, through systemd-resolved where it runs, else\n"
             "resolvconf (never by writing /etc/resolv.conf); undone whenever\n"
             "the tunnel ends. Without it, name resolution is left alone"},
    {.name = "block", .kind = CliOptionKind::kSwitch, .field = CliBlockChoice{CliOptions::Block::kOn},
     .help = "block everything outside the tunnel for a split tunnel too (by\n"
             "default only while the server pushes the default route)"},
    {.name = "no-block", .kind = CliOptionKind::kSwitch, .field = CliBlockChoice{CliOptions::Block::kOff},
     .help = "never block traffic outside the tunnel"},
    {.name = "allow-lan", .kind = CliOptionKind::kSwitch, .field = &CliOptions::allow_lan,
     .help = "while blocking, let through the networks of the host's own\n"
             "addresses and link-local and multicast traffic (DNS still only\n"
             "through the tunnel)"},
    {.name = "name", .kind = CliOptionKind::kTunnelName, .value = "NAME", .field = &CliOptions::name,
     .help = "the tunnel's name (default: the profile's file name without its\n"
             "extension; letters, digits, '-', '_' and '.', at most 64)"},
    {.name = "config", .kind = CliOptionKind::kConfigFile, .value = "FILE",
     .help = "read options from FILE, one \"name value\" per line with the long\n"
             "option names (\"max-retries 3\", \"no-route true\", \"dns yes\",\n"
             "\"reconnect no\"); the options on the command line are applied in\n"
             "order around it"},
    // The configuration file's way to say --no-reconnect; also --reconnect VALUE.
    {.name = "reconnect", .kind = CliOptionKind::kBoolean, .value = "BOOL", .field = &CliOptions::reconnect},
};

struct CliCommand {
  enum class Kind { kConnect, kHelp, kVersion, kStatus, kDisconnect, kList };
  Kind kind = Kind::kConnect;
  CliOptions options;  // connect
  std::string name;    // status (empty: the only running tunnel), disconnect
  bool json = false;   // status, list
};

// args: the command line without the program name. Errors are usage errors, fit to print.
Result<CliCommand> ParseCliCommand(std::span<const std::string> args);

// Applies one setting by its long name (without dashes), as a --config file gives it. A switch
// takes true or false (also yes/no, 1/0); "block false" and "no-block false" undo that switch
// (back to the default).
Error ApplyCliOption(CliOptions& options, std::string_view name, std::string_view value);

// Sets in store the settings that the options give: those of kCliOptions that have a settings key
// and whose value is given (a switch: on).
void SetCliSettings(const CliOptions& options, core::Registry& store);

std::string CliUsage();

}  // namespace vexlo::cli
