// AddressPool: the tunnel addresses the server hands to its clients, one per open tunnel.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "common/errors/error.h"
#include "common/net/ipv4_address.h"

namespace vexlo::server {

// The host addresses of one IPv4 network except the server's own. Not synchronised: the
// server guards it with its own lock.
class AddressPool {
 public:
  // network: the pool ("198.18.1.0/24", prefix 8 to 30). server: the server's tunnel address,
  // which must be a host address of the network; it is never handed out.
  static Result<AddressPool> New(const net::Cidr& network, const net::IPv4Address& server);
  // The first host address of a network: the server's default tunnel address.
  static net::IPv4Address FirstHost(const net::Cidr& network);

  // Whether address is one the pool may hand out: a host address of the network other than
  // the server's. Reads only the pool's fixed bounds.
  bool Holds(const net::IPv4Address& address) const;

  // The lowest free address that is not reserved, or nullopt when there is none.
  std::optional<net::IPv4Address> Allocate();

  // Keeps address for user alone: Allocate never hands it out. A user has at most one
  // reserved address; a new one replaces its older one. Errors: an address the pool does not
  // hold or that is reserved for another user.
  Error Reserve(const net::IPv4Address& address, std::string_view user);
  // Gives the user's reserved address back to Allocate (once it is free).
  void Unreserve(std::string_view user);
  enum class Claim { kTaken, kInUse, kReservedForOther, kOutside };
  // Reserves address for user (as Reserve) and takes it when it is free.
  Claim TakeFixed(const net::IPv4Address& address, std::string_view user);
  // Returns an address to the pool; addresses it never handed out are ignored.
  void Release(const net::IPv4Address& address);
  // Takes this very address: false when it is not a free host address of the pool (the
  // server's own is never free, nor one reserved for a user by its settings file).
  bool Take(const net::IPv4Address& address);
  std::size_t InUse() const { return in_use_.size(); }

 private:
  AddressPool(std::uint32_t first, std::uint32_t last, std::uint32_t server)
      : first_(first), last_(last), server_(server) {}
  std::uint32_t first_;   // host order, inclusive
  std::uint32_t last_;
  std::uint32_t server_;
  std::set<std::uint32_t> in_use_;
  std::map<std::uint32_t, std::string> reserved_;  // address -> user
  std::map<std::string, std::uint32_t, std::less<>> reserved_by_user_;
};

}  // namespace vexlo::server
