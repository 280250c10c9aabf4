// Fuzzes the per-user settings reader: a file it accepts holds only what the server may push
// (an address the pool may hand out, bounded route and DNS lists, an MTU within the bounds).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "server/user_config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const vexlo::server::AddressPool pool =
      *vexlo::server::AddressPool::New(*vexlo::net::ParseCidr("198.18.0.0/16"),
                                       *vexlo::net::IPv4Address::Parse("198.18.0.1"));
  const vexlo::server::UserConfigBounds bounds{pool, 1400};
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto config = vexlo::server::ParseUserConfig(text, bounds);
  if (!config) {
    if (config.error().Message().rfind("line ", 0) != 0) std::abort();
    return 0;
  }
  if (config->address && !pool.Holds(*config->address)) std::abort();
  if (config->mtu && (*config->mtu < 576 || *config->mtu > 1400)) std::abort();
  if (config->routes.size() > 256 || config->dns_servers.size() > 16) std::abort();
  for (const auto& dns : config->dns_servers) {
    if (!vexlo::net::IPv4Address::Parse(dns)) std::abort();
  }
  vexlo::simpletunnelext::TunnelConfiguration pushed;
  vexlo::server::ApplyUserConfig(*config, pushed);
  return 0;
}
