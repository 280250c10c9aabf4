// The guard of the Linux client: the block as one nftables table (ruleset.h), installed
// through libnftables (loaded at the first table) on a netlink socket that the guard holds
// from then on for its whole life. The table
// is owned by that socket, so that the kernel removes it when the process ends in any way
// (SIGKILL and crashes included): a dead client never leaves the host cut off. Linux only.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/core/leakguard/leak_guard.h"
#include "client/core/leakguard/ruleset.h"

struct nft_ctx;

namespace vexlo::leakguard {

struct GuardOptions {
  std::string tunnel_name;  // the table is TableName(tunnel_name)
  bool always = false;      // block for a split tunnel too, not only for the default route
  bool allow_lan = false;   // let the local networks through (ruleset.h)
};

// What `vexlo status` shows.
struct Protection {
  bool on = false;
  std::vector<std::string> allowed;  // Allowed(...) while on
};

class NftablesGuard final : public Guard {
 public:
  explicit NftablesGuard(GuardOptions options);
  // Removes the table (Remove), then closes the socket.
  ~NftablesGuard() override;
  NftablesGuard(const NftablesGuard&) = delete;
  NftablesGuard& operator=(const NftablesGuard&) = delete;

  // Installs the table when the tunnel takes the default route (or always), replaces it when
  // it stands. Errors: "leak protection could not be set up: <cause>".
  Error Protect(const TunnelFacts& facts) override;
  // Removes the table, if one stands; after it nothing is blocked. Idempotent.
  Error Remove();
  std::string ServerAddress() const override;
  Protection Current() const;

 private:
  Error RunLocked(const std::string& commands);

  const GuardOptions options_;
  mutable std::mutex mutex_;  // guards everything below and orders the transactions
  nft_ctx* ctx_ = nullptr;    // owned, made for the first table; its socket owns the table
  bool installed_ = false;
  std::string server_address_;  // let through while installed_
  std::vector<std::string> allowed_;
};

}  // namespace vexlo::leakguard
