// The Windows leak-protection backend: one transaction per change, over FirewallCalls.
#include <windows.h>

#include <cstdio>

#include "client/core/firewall/wfp_windows.h"
#include "common/log/log.h"
#include "common/text/value_text.h"

namespace vexlo::firewall {
namespace {

// Our sublayers' keys: a fixed base whose last four bytes count the sessions of this process,
// so that a new session's sublayer never meets the one it replaces.
constexpr SublayerKey kSublayerBase{0x5a, 0x1c, 0x7e, 0x3d, 0x92, 0x4b, 0x41, 0x0f,
                                    0xa6, 0x58, 0xc3, 0x27, 0x00, 0x00, 0x00, 0x00};

SublayerKey SublayerFor(std::uint32_t session) {
  SublayerKey key = kSublayerBase;
  for (int i = 0; i < 4; ++i) key[12 + i] = static_cast<std::uint8_t>(session >> (8 * (3 - i)));
  return key;
}

std::string CodeText(std::uint32_t code) {
  char text[16];
  std::snprintf(text, sizeof(text), "0x%08lx", static_cast<unsigned long>(code));
  return text;
}

Error Failed(const std::string& step, std::uint32_t code) { return Error::New(step + ": error " + CodeText(code)); }

Result<std::wstring> ProgramPath() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return Error::New("cannot read the program's path: error " + CodeText(GetLastError()));
    if (n < path.size()) {
      path.resize(n);
      return path;
    }
    if (path.size() >= 32768) return Error::New("cannot read the program's path: too long");
    path.resize(path.size() * 2);
  }
}

}  // namespace

WfpBackend::WfpBackend(std::shared_ptr<FirewallCalls> calls, bool block_untunneled)
    : calls_(std::move(calls)), block_untunneled_(block_untunneled) {}

WfpBackend::~WfpBackend() { Remove(); }

Error WfpBackend::Apply(const core::TunnelFacts& facts) {
  std::lock_guard lock(mutex_);
  FilterInputs inputs;
  inputs.On = block_untunneled_ && facts.DefaultRoute;
  if (!inputs.On) {
    if (facts.DefaultRoute) log::Info("leak protection is switched off by the preference BlockUntunneled");
    RemoveLocked();
    return Error();
  }

  auto luid = calls_->InterfaceLuid(facts.Interface);
  if (!luid) return Error::New("no interface \"" + facts.Interface + "\": " + luid.error().Message());
  inputs.TunnelInterface = *luid;

  // The engine is asked first: where there is none (as under Wine) its other calls may not
  // even exist. The program's app id is looked up once.
  EngineHandle engine = nullptr;
  if (app_id_.empty()) {
    if (std::uint32_t code = calls_->EngineOpen(&engine)) return Failed("FwpmEngineOpen0", code);
    auto path = ProgramPath();
    std::uint32_t code = path ? calls_->AppIdFromFileName(*path, &app_id_) : 0;
    if (!path || code != 0 || app_id_.empty()) {
      (void)calls_->EngineClose(engine);
      app_id_.clear();
      return path ? Failed("FwpmGetAppIdFromFileName0", code) : path.error();
    }
  }
  inputs.AppId = app_id_;
  inputs.DNSServers = facts.DNSServers;
  std::vector<Filter> filters = BuildFilterSet(inputs);
  if (engine_ && filters == installed_) return Error();  // no session of its own was opened

  if (!engine) {
    if (std::uint32_t code = calls_->EngineOpen(&engine)) return Failed("FwpmEngineOpen0", code);
  }
  // Anything that fails from here aborts the transaction and closes the new session, which
  // takes with it whatever it had added; the session in force stays.
  auto give_up = [&](Error err) {
    (void)calls_->TransactionAbort(engine);
    (void)calls_->EngineClose(engine);
    return err;
  };
  if (std::uint32_t code = calls_->TransactionBegin(engine)) {
    (void)calls_->EngineClose(engine);
    return Failed("FwpmTransactionBegin0", code);
  }
  const SublayerKey sublayer = SublayerFor(++sessions_);
  if (std::uint32_t code = calls_->SublayerAdd(engine, sublayer)) return give_up(Failed("FwpmSubLayerAdd0", code));
  for (const Filter& filter : filters) {
    if (std::uint32_t code = calls_->FilterAdd(engine, sublayer, filter)) {
      return give_up(Failed("FwpmFilterAdd0 \"" + filter.Name + "\"", code));
    }
  }
  if (std::uint32_t code = calls_->TransactionCommit(engine)) return give_up(Failed("FwpmTransactionCommit0", code));

  RemoveLocked();
  engine_ = engine;
  installed_ = std::move(filters);
  log::InfoWithFields("leak protection on", {{"interface", facts.Interface},
                                             {"filters", std::to_string(installed_.size())},
                                             {"dns", text::V(facts.DNSServers)}});
  return Error();
}

void WfpBackend::Remove() {
  std::lock_guard lock(mutex_);
  RemoveLocked();
}

void WfpBackend::RemoveLocked() {
  if (!engine_) return;
  if (std::uint32_t code = calls_->EngineClose(engine_))
    log::Error("error closing the filtering session: ", Failed("FwpmEngineClose0", code));
  engine_ = nullptr;
  installed_.clear();
  log::Info("leak protection off");
}

}  // namespace vexlo::firewall
