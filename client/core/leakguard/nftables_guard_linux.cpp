// The block through libnftables.
#include "client/core/leakguard/nftables_guard.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <nftables/libnftables.h>

#include <algorithm>
#include <cstring>

#include "common/log/log.h"

namespace vexlo::leakguard {
namespace {

constexpr std::string_view kSetUpFailed = "leak protection could not be set up: ";
constexpr const char* kLibrary = "libnftables.so.1";

// libnftables, loaded at the first table: its libraries (parser, netlink, JSON, bignum) cost
// about 0.6 MiB of resident memory by being mapped at all, which a run that never blocks
// (--no-block, a split tunnel) does not pay.
struct NftLibrary {
  decltype(&nft_ctx_new) ctx_new = nullptr;
  decltype(&nft_ctx_free) ctx_free = nullptr;
  decltype(&nft_ctx_buffer_output) buffer_output = nullptr;
  decltype(&nft_ctx_buffer_error) buffer_error = nullptr;
  decltype(&nft_ctx_get_error_buffer) get_error_buffer = nullptr;
  decltype(&nft_run_cmd_from_buffer) run_cmd_from_buffer = nullptr;
  std::string error;  // why it could not be loaded; empty when loaded
};

template <class F>
bool Bind(void* handle, const char* name, F& out) {
  out = reinterpret_cast<F>(dlsym(handle, name));
  return out != nullptr;
}

// Loaded once for the process and never unloaded. Thread-safe.
const NftLibrary& Nft() {
  static const NftLibrary library = [] {
    NftLibrary l;
    void* handle = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      const char* why = dlerror();
      l.error = why ? why : std::string("cannot load ") + kLibrary;
      return l;
    }
    if (!Bind(handle, "nft_ctx_new", l.ctx_new) || !Bind(handle, "nft_ctx_free", l.ctx_free) ||
        !Bind(handle, "nft_ctx_buffer_output", l.buffer_output) ||
        !Bind(handle, "nft_ctx_buffer_error", l.buffer_error) ||
        !Bind(handle, "nft_ctx_get_error_buffer", l.get_error_buffer) ||
        !Bind(handle, "nft_run_cmd_from_buffer", l.run_cmd_from_buffer)) {
      l.error = std::string(kLibrary) + " lacks a function it should have";
    }
    return l;
  }();
  return library;
}

// The first line of what nftables wrote on failure, without its "Error: ". Reading the buffer
// empties it for the next command.
std::string NftCause(nft_ctx* ctx) {
  const char* buffered = Nft().get_error_buffer(ctx);
  std::string text = buffered ? buffered : "";
  text = text.substr(0, text.find('\n'));
  if (text.starts_with("Error: ")) text.erase(0, 7);
  return text.empty() ? "nftables refused the ruleset" : text;
}

// The network of address with prefix bits set in mask, as "network/length".
template <std::size_t N>
std::string Subnet(int family, const unsigned char (&address)[N], const unsigned char (&mask)[N]) {
  unsigned char network[N];
  int length = 0;
  for (std::size_t i = 0; i < N; ++i) {
    network[i] = address[i] & mask[i];
    length += __builtin_popcount(mask[i]);
  }
  char text[INET6_ADDRSTRLEN] = {};
  if (!inet_ntop(family, network, text, sizeof text)) return {};
  return std::string(text) + "/" + std::to_string(length);
}

// The subnets of the addresses of every interface but loopback and the tunnel device.
// IPv6 link-local addresses are left out: the ruleset lets fe80::/10 through as a whole.
std::vector<std::string> LocalSubnets(const std::string& tunnel_device) {
  std::vector<std::string> subnets;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return subnets;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr || !a->ifa_netmask || (a->ifa_flags & IFF_LOOPBACK) || tunnel_device == a->ifa_name) continue;
    std::string subnet;
    if (a->ifa_addr->sa_family == AF_INET) {
      unsigned char address[4], mask[4];
      std::memcpy(address, &reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr, 4);
      std::memcpy(mask, &reinterpret_cast<const sockaddr_in*>(a->ifa_netmask)->sin_addr, 4);
      subnet = Subnet(AF_INET, address, mask);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
      if (IN6_IS_ADDR_LINKLOCAL(&in6->sin6_addr)) continue;
      unsigned char address[16], mask[16];
      std::memcpy(address, &in6->sin6_addr, 16);
      std::memcpy(mask, &reinterpret_cast<const sockaddr_in6*>(a->ifa_netmask)->sin6_addr, 16);
      subnet = Subnet(AF_INET6, address, mask);
    }
    if (!subnet.empty() && std::find(subnets.begin(), subnets.end(), subnet) == subnets.end()) {
      subnets.push_back(subnet);
    }
  }
  freeifaddrs(list);
  return subnets;
}

}  // namespace

NftablesGuard::NftablesGuard(GuardOptions options) : options_(std::move(options)) {}

NftablesGuard::~NftablesGuard() {
  if (Error e = Remove()) log::Error("error removing leak protection: ", e);
  if (ctx_) Nft().ctx_free(ctx_);
}

Error NftablesGuard::RunLocked(const std::string& commands) {
  // The context, and with it the netlink socket that owns the table, is made for the first
  // table and kept until the guard goes.
  if (!ctx_) {
    const NftLibrary& nft = Nft();
    if (!nft.error.empty()) return Error::New(nft.error);
    ctx_ = nft.ctx_new(NFT_CTX_DEFAULT);
    if (!ctx_) return Error::New("cannot make an nftables context");
    nft.buffer_output(ctx_);
    nft.buffer_error(ctx_);
  }
  if (Nft().run_cmd_from_buffer(ctx_, commands.c_str()) != 0) return Error::New(NftCause(ctx_));
  return Error();
}

Error NftablesGuard::Protect(const TunnelFacts& facts) {
  std::lock_guard lock(mutex_);
  // Once standing, the block follows every tunnel of the run, whatever its routes.
  if (!installed_ && !options_.always && !facts.default_route) {
    log::Info("leak protection off: the tunnel does not take the default route");
    return Error();
  }
  RulesetSpec spec;
  spec.table = TableName(options_.tunnel_name);
  spec.device = facts.device;
  spec.tunnel_address = facts.address;
  spec.server_address = facts.server_address;
  spec.server_port = facts.server_port;
  spec.mark = kConnectionMark;
  spec.allow_lan = options_.allow_lan;
  if (spec.allow_lan) spec.lan = LocalSubnets(facts.device);
  auto ruleset = Ruleset(spec);
  Error failed = ruleset ? RunLocked(*ruleset) : ruleset.error();
  if (failed) {
    log::Error("error installing nftables table inet " + spec.table + ": ", failed);
    return Error::New(std::string(kSetUpFailed) + failed.Message());
  }
  if (!installed_) log::Info("leak protection on: nftables table inet " + spec.table);
  installed_ = true;
  server_address_ = spec.server_address;
  allowed_ = Allowed(spec);
  log::Debug("leak protection lets through: ", allowed_);
  return Error();
}

Error NftablesGuard::Remove() {
  std::lock_guard lock(mutex_);
  if (!installed_) return Error();
  installed_ = false;
  allowed_.clear();
  const std::string table = TableName(options_.tunnel_name);
  if (Error e = RunLocked(RemoveTable(table))) return e;
  log::Info("leak protection off: nftables table inet " + table + " removed");
  return Error();
}

std::string NftablesGuard::ServerAddress() const {
  std::lock_guard lock(mutex_);
  return installed_ ? server_address_ : std::string();
}

Protection NftablesGuard::Current() const {
  std::lock_guard lock(mutex_);
  return Protection{installed_, allowed_};
}

}  // namespace vexlo::leakguard
