// Leak protection on Windows through the Windows Filtering Platform: a dynamic session (its
// filters go when the session closes, and so when the process ends in any way), a sublayer of
// our own and the filters of BuildFilterSet at the ALE connect and receive/accept layers.
//
// The engine's calls sit behind FirewallCalls so that the block can be driven against a fake
// engine (fake_firewall_calls_windows.h) where the host has none, as under Wine. Windows builds
// only.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/core/firewall/filter_set.h"
#include "client/core/firewall/firewall.h"
#include "common/errors/error.h"

namespace vexlo::firewall {

// An engine session as the filtering engine hands it out (HANDLE).
using EngineHandle = void*;
// A sublayer's key: the 16 bytes of its GUID.
using SublayerKey = std::array<std::uint8_t, 16>;

// The engine's calls. Each answers 0 or the failure's code (a Win32 error or an FWP_E_ value),
// except the interface look-up.
class FirewallCalls {
 public:
  virtual ~FirewallCalls() = default;

  // Opens a dynamic session on the local engine.
  virtual std::uint32_t EngineOpen(EngineHandle* engine) = 0;
  // Closes the session; the engine deletes everything the session added.
  virtual std::uint32_t EngineClose(EngineHandle engine) = 0;
  virtual std::uint32_t TransactionBegin(EngineHandle engine) = 0;
  virtual std::uint32_t TransactionCommit(EngineHandle engine) = 0;
  virtual std::uint32_t TransactionAbort(EngineHandle engine) = 0;
  // Adds our sublayer, weighed above every other.
  virtual std::uint32_t SublayerAdd(EngineHandle engine, const SublayerKey& key) = 0;
  virtual std::uint32_t FilterAdd(EngineHandle engine, const SublayerKey& sublayer, const Filter& filter) = 0;
  // The engine's application id of the executable at path.
  virtual std::uint32_t AppIdFromFileName(const std::wstring& path, std::vector<std::uint8_t>* app_id) = 0;
  // The LUID of the interface with that friendly name.
  virtual Result<std::uint64_t> InterfaceLuid(const std::string& name) = 0;
};

// The calls of fwpuclnt.dll and iphlpapi.dll.
std::shared_ptr<FirewallCalls> NewWin32FirewallCalls();

// The backend over an engine. block_untunneled is the user's choice (preference
// "BlockUntunneled"): when false, Apply never blocks anything.
class WfpBackend final : public Backend {
 public:
  WfpBackend(std::shared_ptr<FirewallCalls> calls, bool block_untunneled);
  ~WfpBackend() override;  // Remove
  WfpBackend(const WfpBackend&) = delete;
  WfpBackend& operator=(const WfpBackend&) = delete;

  // Blocks when the tunnel holds the default route and the user wants it; otherwise removes
  // any block. Filters equal to the ones in force are left as they are; new ones are committed
  // in a session of their own before the old session closes, so the host is never unguarded.
  // A failure inside the transaction aborts it. Errors name the failed step and its code.
  Error Apply(const core::TunnelFacts& facts) override;
  void Remove() override;

 private:
  void RemoveLocked();

  const std::shared_ptr<FirewallCalls> calls_;
  const bool block_untunneled_;
  std::mutex mutex_;                  // guards the fields below
  EngineHandle engine_ = nullptr;     // the session whose filters are in force
  std::vector<Filter> installed_;     // its filters
  std::vector<std::uint8_t> app_id_;  // this program's, once looked up
  std::uint32_t sessions_ = 0;        // sessions opened, for a fresh sublayer key each
};

}  // namespace vexlo::firewall
