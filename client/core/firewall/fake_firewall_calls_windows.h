// A fake filtering engine behind FirewallCalls, for the tests of the Windows backend: it keeps
// each session's sublayer and filters, makes a session's additions count only once its
// transaction commits, drops them when it aborts or the session closes, and fails the call
// that a test names. Windows test builds only.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "client/core/firewall/wfp_windows.h"

namespace vexlo::firewall {

class FakeFirewallCalls final : public FirewallCalls {
 public:
  static constexpr std::uint64_t kTunnelLuid = 0x0006000800000011ULL;
  static inline const std::vector<std::uint8_t> kAppId{0x5c, 0x00, 0x76, 0x00, 0x78, 0x00};

  // The interface "Ethernet 3" has kTunnelLuid.
  FakeFirewallCalls();

  void SetInterface(const std::string& name, std::uint64_t luid);
  // The nth call of the named kind from now on (1: the next) answers code: "EngineOpen",
  // "TransactionBegin", "SublayerAdd", "FilterAdd", "TransactionCommit", "AppIdFromFileName".
  void Fail(const std::string& call, std::uint32_t code, std::size_t nth = 1);

  // What the engine saw, one line a call: "open 1", "begin 1", "sublayer 1", "filter 1",
  // "commit 1", "abort 1", "close 1" (the number is the session's), "appid".
  std::vector<std::string> Calls() const;
  // The filters in force: those of open sessions whose transaction committed, oldest first.
  std::vector<Filter> InForce() const;
  std::size_t OpenSessions() const;
  // The sublayer keys of the sessions in force.
  std::vector<SublayerKey> Sublayers() const;
  std::vector<std::wstring> AppIdPaths() const;

  // FirewallCalls
  std::uint32_t EngineOpen(EngineHandle* engine) override;
  std::uint32_t EngineClose(EngineHandle engine) override;
  std::uint32_t TransactionBegin(EngineHandle engine) override;
  std::uint32_t TransactionCommit(EngineHandle engine) override;
  std::uint32_t TransactionAbort(EngineHandle engine) override;
  std::uint32_t SublayerAdd(EngineHandle engine, const SublayerKey& key) override;
  std::uint32_t FilterAdd(EngineHandle engine, const SublayerKey& sublayer, const Filter& filter) override;
  std::uint32_t AppIdFromFileName(const std::wstring& path, std::vector<std::uint8_t>* app_id) override;
  Result<std::uint64_t> InterfaceLuid(const std::string& name) override;

 private:
  struct Session {
    bool in_transaction = false;
    std::vector<SublayerKey> sublayers, pending_sublayers;
    std::vector<Filter> filters, pending_filters;
  };
  // The failure for this call, or 0; counts the call.
  std::uint32_t Answer(const std::string& call);
  // Records the call ("<verb> <session>") and finds its session; null for a closed handle.
  Session* Record(const char* verb, EngineHandle engine);
  // Ends the session's transaction, keeping what it added or dropping it.
  static void EndTransaction(Session& s, bool keep);
  static std::size_t Number(EngineHandle engine) { return reinterpret_cast<std::uintptr_t>(engine); }

  mutable std::mutex mutex_;  // guards everything below
  std::map<std::string, std::uint64_t> interfaces_;
  std::map<std::string, std::pair<std::size_t, std::uint32_t>> failures_;  // call -> (nth, code)
  std::map<std::string, std::size_t> counts_;
  std::map<std::size_t, Session> sessions_;  // open ones, by number
  std::size_t opened_ = 0;
  std::vector<std::string> calls_;
  std::vector<std::wstring> app_id_paths_;
};

}  // namespace vexlo::firewall
