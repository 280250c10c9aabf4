// Per-user settings: a folder of files named after the users, one "name value" per line
// (common/text/config_text.h): "address" (the user's fixed tunnel address), "route" and
// "dns" (repeatable; given, they replace the server's pushed routes or DNS servers for that
// user) and "mtu" (the MTU pushed to that user). Read at each login.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/error.h"
#include "common/net/ipv4_address.h"
#include "common/net/route.h"
#include "common/protocols/simpletunnelext/message.h"
#include "server/address_pool.h"

namespace vexlo::server {

struct UserConfig {
  std::optional<net::IPv4Address> address;  // fixed tunnel address, a host address of the pool
  std::vector<net::Route> routes;           // non-empty: the user's routes instead of the server's
  std::vector<std::string> dns_servers;     // non-empty: the user's DNS servers instead of the server's
  std::optional<std::int64_t> mtu;          // from 576 to the server's own MTU
};

// What a file's values must fit: the pool its address must be a host address of (only its
// fixed bounds are read) and the server's MTU.
struct UserConfigBounds {
  const AddressPool& pool;
  std::int64_t max_mtu;
};

// Whether a user name may name a file in the folder: 1 to 64 bytes, no '/' or '\', no control
// character, not starting with a dot.
bool SafeUserFileName(std::string_view name);

// The settings of one file's text; errors name the line ("line 3: ..."), never a value.
Result<UserConfig> ParseUserConfig(std::string_view text, const UserConfigBounds& bounds);

// The file of user in folder: nullopt when there is none. A name that is not a safe file name,
// a file that is not a regular file (links are not followed), larger than 64 KiB, unreadable
// or with a bad line is an error that names the file (and the line).
Result<std::optional<UserConfig>> ReadUserConfig(const std::string& folder, std::string_view user,
                                                 const UserConfigBounds& bounds);

// The fixed addresses of every user's file in folder, by user name, for reserving them at
// start. Files that cannot be used are left out and described in problems; the folder itself
// not being readable is the error.
Result<std::map<std::string, net::IPv4Address, std::less<>>> ReadFixedAddresses(const std::string& folder,
                                                                                const UserConfigBounds& bounds,
                                                                                std::vector<Error>& problems);

// The open result's configuration with the user's routes, DNS servers and MTU in place of the
// server's (the address is the one the pool gave).
void ApplyUserConfig(const UserConfig& user, simpletunnelext::TunnelConfiguration& config);

}  // namespace vexlo::server
