// The command line of vexlo, the Linux headless client.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/error.h"

namespace vexlo::cli {

struct CliOptions {
  std::string profile_path;
  std::string log_file;                        // empty: standard error
  std::string log_level = "info";
  std::optional<std::int64_t> max_retries;     // "vpn.max_retries"; 0 means no limit
  std::optional<std::int64_t> connect_timeout; // "vpn.connect_timeout", seconds
  std::vector<std::string> cipher_suites;      // "vpn.tls.cipher_suites"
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

struct CliCommand {
  enum class Kind { kConnect, kHelp, kVersion, kStatus, kDisconnect, kList };
  Kind kind = Kind::kConnect;
  CliOptions options;  // connect
  std::string name;    // status (empty: the only running tunnel), disconnect
  bool json = false;   // status, list
};

// args: the command line without the program name. Errors are usage errors, fit to print.
Result<CliCommand> ParseCliCommand(std::span<const std::string> args);

// Applies one setting by its long name (without dashes), as a --config file gives it.
// The switches ("no-route", "dns", "reconnect", "no-reconnect", "block", "no-block",
// "allow-lan") take true or false (also yes/no, 1/0); "block false" and "no-block false" undo
// that switch (back to the default).
Error ApplyCliOption(CliOptions& options, std::string_view name, std::string_view value);

std::string CliUsage();

}  // namespace vexlo::cli
