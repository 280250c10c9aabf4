// The fake filtering engine of the Windows backend's tests.
#include "client/core/firewall/fake_firewall_calls_windows.h"

namespace vexlo::firewall {
namespace {

// Plays the filtering engine in memory, with each handle standing for a numbered session. What a
// session adds inside a transaction waits in its pending lists until a commit moves it to the
// lists in force; an abort or a close drops it. Tests plan failures with Fail, run the backend,
// and read the outcome through Calls, InForce and the other getters. Public methods take the
// mutex, while Answer, Record and EndTransaction rely on their caller holding it and must not lock
// it again.
constexpr std::uint32_t kErrorInvalidHandle = 6;
constexpr std::uint32_t kNoTransaction = 0x8032000d;  // FWP_E_NO_TXN_IN_PROGRESS

}  // namespace

FakeFirewallCalls::FakeFirewallCalls() { interfaces_["Ethernet 3"] = kTunnelLuid; }

void FakeFirewallCalls::SetInterface(const std::string& name, std::uint64_t luid) {
  std::lock_guard lock(mutex_);
  interfaces_[name] = luid;
}

void FakeFirewallCalls::Fail(const std::string& call, std::uint32_t code, std::size_t nth) {
  std::lock_guard lock(mutex_);
  // Stored as an absolute count: after two FilterAdd calls, nth 1 stores 3, so the third call
  // fails and the fourth succeeds again. A new plan for the same call replaces the old one.
  failures_[call] = {counts_[call] + nth, code};
}

std::vector<std::string> FakeFirewallCalls::Calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<Filter> FakeFirewallCalls::InForce() const {
  std::lock_guard lock(mutex_);
  std::vector<Filter> out;
  // Pending filters are not read, so additions in an open transaction stay out until it commits.
  // The map goes by session number, which is the order of opening.
  for (const auto& [number, session] : sessions_) out.insert(out.end(), session.filters.begin(), session.filters.end());
  return out;
}

std::size_t FakeFirewallCalls::OpenSessions() const {
  std::lock_guard lock(mutex_);
  return sessions_.size();
}

std::vector<SublayerKey> FakeFirewallCalls::Sublayers() const {
  std::lock_guard lock(mutex_);
  std::vector<SublayerKey> out;
  for (const auto& [number, session] : sessions_)
    out.insert(out.end(), session.sublayers.begin(), session.sublayers.end());
  return out;
}

std::vector<std::wstring> FakeFirewallCalls::AppIdPaths() const {
  std::lock_guard lock(mutex_);
  return app_id_paths_;
}

std::uint32_t FakeFirewallCalls::Answer(const std::string& call) {
  // Counting comes before the comparison, so the first call of a kind is number 1, in step with
  // the sum made in Fail.
  std::size_t n = ++counts_[call];
  auto it = failures_.find(call);
  return it != failures_.end() && it->second.first == n ? it->second.second : 0;
}

FakeFirewallCalls::Session* FakeFirewallCalls::Record(const char* verb, EngineHandle engine) {
  // Logged before the lookup, so a call on a closed handle shows in Calls too. The pointer
  // returned leads into the map and is good only while the caller keeps the mutex.
  calls_.push_back(std::string(verb) + " " + std::to_string(Number(engine)));
  auto it = sessions_.find(Number(engine));
  return it == sessions_.end() ? nullptr : &it->second;
}

void FakeFirewallCalls::EndTransaction(Session& s, bool keep) {
  if (keep) {
    s.sublayers.insert(s.sublayers.end(), s.pending_sublayers.begin(), s.pending_sublayers.end());
    s.filters.insert(s.filters.end(), s.pending_filters.begin(), s.pending_filters.end());
  }
  s.in_transaction = false;
  // Both paths clear the pending lists, or the next commit would add these entries again.
  s.pending_sublayers.clear();
  s.pending_filters.clear();
}

std::uint32_t FakeFirewallCalls::EngineOpen(EngineHandle* engine) {
  std::lock_guard lock(mutex_);
  // A planned failure returns before a number is taken or a line is logged: if the first open
  // fails, the next one is still session 1.
  if (std::uint32_t code = Answer("EngineOpen")) return code;
  // Numbers start at 1, so no handle is null, and a closed session's number is not used again.
  std::size_t number = ++opened_;
  sessions_[number] = Session{};
  *engine = reinterpret_cast<EngineHandle>(number);
  calls_.push_back("open " + std::to_string(number));
  return 0;
}

std::uint32_t FakeFirewallCalls::EngineClose(EngineHandle engine) {
  std::lock_guard lock(mutex_);
  // Answer is not asked here or in TransactionAbort, so Fail has no effect on either.
  calls_.push_back("close " + std::to_string(Number(engine)));
  // A dynamic session: whatever it added goes with it.
  return sessions_.erase(Number(engine)) == 1 ? 0 : kErrorInvalidHandle;
}

std::uint32_t FakeFirewallCalls::TransactionBegin(EngineHandle engine) {
  std::lock_guard lock(mutex_);
  Session* s = Record("begin", engine);
  if (!s) return kErrorInvalidHandle;
  // Reached only with an open session, so calls on a closed handle do not count towards nth.
  if (std::uint32_t code = Answer("TransactionBegin")) return code;
  s->in_transaction = true;
  return 0;
}

std::uint32_t FakeFirewallCalls::TransactionCommit(EngineHandle engine) {
  std::lock_guard lock(mutex_);
  Session* s = Record("commit", engine);
  if (!s) return kErrorInvalidHandle;
  if (!s->in_transaction) return kNoTransaction;
  // A planned failure leaves the transaction open with its pending entries, so the caller can
  // still abort it.
  if (std::uint32_t code = Answer("TransactionCommit")) return code;
  EndTransaction(*s, /*keep=*/true);
  return 0;
}

std::uint32_t FakeFirewallCalls::TransactionAbort(EngineHandle engine) {
  std::lock_guard lock(mutex_);
  Session* s = Record("abort", engine);
  if (!s) return kErrorInvalidHandle;
  if (!s->in_transaction) return kNoTransaction;
  EndTransaction(*s, /*keep=*/false);
  return 0;
}

std::uint32_t FakeFirewallCalls::SublayerAdd(EngineHandle engine, const SublayerKey& key) {
  std::lock_guard lock(mutex_);
  Session* s = Record("sublayer", engine);
  if (!s) return kErrorInvalidHandle;
  if (std::uint32_t code = Answer("SublayerAdd")) return code;
  (s->in_transaction ? s->pending_sublayers : s->sublayers).push_back(key);
  return 0;
}

std::uint32_t FakeFirewallCalls::FilterAdd(EngineHandle engine, const SublayerKey& sublayer, const Filter& filter) {
  std::lock_guard lock(mutex_);
  Session* s = Record("filter", engine);
  if (!s) return kErrorInvalidHandle;
  if (std::uint32_t code = Answer("FilterAdd")) return code;
  // Looks in the list that SublayerAdd fills in the same state, so a sublayer added earlier in
  // this transaction is found before the commit.
  const auto& known = s->in_transaction ? s->pending_sublayers : s->sublayers;
  bool found = false;
  for (const auto& key : known) found = found || key == sublayer;
  if (!found) return 0x80320007;  // FWP_E_SUBLAYER_NOT_FOUND
  (s->in_transaction ? s->pending_filters : s->filters).push_back(filter);
  return 0;
}

std::uint32_t FakeFirewallCalls::AppIdFromFileName(const std::wstring& path, std::vector<std::uint8_t>* app_id) {
  std::lock_guard lock(mutex_);
  calls_.push_back("appid");
  // The path is kept even when the call goes on to fail.
  app_id_paths_.push_back(path);
  if (std::uint32_t code = Answer("AppIdFromFileName")) return code;
  *app_id = kAppId;
  return 0;
}

Result<std::uint64_t> FakeFirewallCalls::InterfaceLuid(const std::string& name) {
  std::lock_guard lock(mutex_);
  // Neither logged nor counted, so lookups leave no line in Calls and Fail cannot reach them; an
  // unknown name is the way to get an error.
  auto it = interfaces_.find(name);
  if (it == interfaces_.end()) return Error::New("Element not found.");
  return it->second;
}

}  // namespace vexlo::firewall
