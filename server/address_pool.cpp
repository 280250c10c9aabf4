// AddressPool: lowest-free allocation over the host addresses of the pool network.
#include "server/address_pool.h"

namespace vexlo::server {

net::IPv4Address AddressPool::FirstHost(const net::Cidr& network) {
  return net::IPv4Address::FromUint32((network.address.ToUint32() & network.mask.ToUint32()) + 1);
}

Result<AddressPool> AddressPool::New(const net::Cidr& network, const net::IPv4Address& server) {
  auto prefix = net::PrefixLength(network.mask);
  // A /30 is the smallest network accepted because its two host addresses leave one for the server
  // and one for a client.
  if (!prefix || *prefix < 8 || *prefix > 30) {
    return Error::New("address pool must be a network with a prefix from /8 to /30");
  }
  const std::uint32_t mask = network.mask.ToUint32();
  const std::uint32_t base = network.address.ToUint32() & mask;
  const std::uint32_t first = base + 1;
  const std::uint32_t last = (base | ~mask) - 1;
  const std::uint32_t own = server.ToUint32();
  if (own < first || own > last) {
    return Error::New("server address " + server.String() + " is not a host address of the address pool");
  }
  return AddressPool(first, last, own);
}

bool AddressPool::Holds(const net::IPv4Address& address) const {
  const std::uint32_t a = address.ToUint32();
  return a >= first_ && a <= last_ && a != server_;
}

std::optional<net::IPv4Address> AddressPool::Allocate() {
  // The scan restarts at the bottom each time, so a released address is found again at once, at a
  // cost that grows with the addresses taken. last_ is at most 0xFFFFFFFE, so the counter passes
  // it without wrapping.
  for (std::uint32_t a = first_; a <= last_; ++a) {
    if (a == server_ || in_use_.count(a) || reserved_.count(a)) continue;
    in_use_.insert(a);
    return net::IPv4Address::FromUint32(a);
  }
  return std::nullopt;
}

Error AddressPool::Reserve(const net::IPv4Address& address, std::string_view user) {
  if (!Holds(address)) return Error::New(address.String() + " is not an address of the pool");
  const std::uint32_t a = address.ToUint32();
  auto holder = reserved_.find(a);
  if (holder != reserved_.end()) {
    if (holder->second == user) return {};
    return Error::New(address.String() + " is reserved for another user");
  }
  // Runs only after the checks, so a refused request leaves the user's older reservation in place.
  // It must also come before the emplace calls, which would not overwrite an existing entry for
  // the user.
  Unreserve(user);
  reserved_.emplace(a, std::string(user));
  reserved_by_user_.emplace(std::string(user), a);
  return {};
}

void AddressPool::Unreserve(std::string_view user) {
  auto it = reserved_by_user_.find(user);
  if (it == reserved_by_user_.end()) return;
  // Both maps must lose the pair together, and the address is read through the iterator before
  // that is erased. in_use_ is untouched, so an address still in a tunnel waits for Release.
  reserved_.erase(it->second);
  reserved_by_user_.erase(it);
}

AddressPool::Claim AddressPool::TakeFixed(const net::IPv4Address& address, std::string_view user) {
  if (!Holds(address)) return Claim::kOutside;
  // Holds has already passed, so the one error Reserve can still give is another user's
  // reservation.
  if (Reserve(address, user)) return Claim::kReservedForOther;
  // The reservation stays even when the address is in use, so after its release only this user can
  // get it.
  if (!in_use_.insert(address.ToUint32()).second) return Claim::kInUse;
  return Claim::kTaken;
}

bool AddressPool::Take(const net::IPv4Address& address) {
  const std::uint32_t a = address.ToUint32();
  // An address a user's settings file reserves goes to that user alone (TakeFixed).
  if (a < first_ || a > last_ || a == server_ || reserved_.contains(a)) return false;
  return in_use_.insert(a).second;
}

void AddressPool::Release(const net::IPv4Address& address) { in_use_.erase(address.ToUint32()); }

}  // namespace vexlo::server
