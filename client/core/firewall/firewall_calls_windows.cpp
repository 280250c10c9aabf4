// The filtering engine's calls (fwpuclnt.dll) and the interface look-up (iphlpapi.dll), with
// each Filter record turned into an FWPM_FILTER0. MinGW's headers declare the functions and
// structures but not the layer, condition and session constants, so these are written here
// with the values that the platform documents.
#include <winsock2.h>
#include <windows.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <fwpmu.h>

#include <cstring>

#include "client/core/firewall/wfp_windows.h"
#include "common/os/system_error.h"
#include "common/os/utf16.h"

namespace vexlo::firewall {
namespace {

// Carries out the backend's requests against the real filtering engine. A caller opens a session,
// begins a transaction, adds the sublayer and then the filters that name it, and commits; closing
// the session undoes all of it. Each Filter passes through a short-lived NativeFilter, which owns
// the memory the engine's structure points to. Engine failures come back as plain codes, while the
// interface look-up returns a Result. The calls object holds no state, so the session handle
// travels with the caller.
constexpr UINT32 kSessionFlagDynamic = 0x00000001;       // FWPM_SESSION_FLAG_DYNAMIC
constexpr UINT32 kConditionFlagIsLoopback = 0x00000001;  // FWP_CONDITION_FLAG_IS_LOOPBACK
constexpr UINT32 kAuthnWinNt = 10;                       // RPC_C_AUTHN_WINNT
constexpr UINT16 kSublayerWeight = 0xffff;

// FWPM_LAYER_ALE_AUTH_CONNECT_V4 / _V6 and FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V4 / _V6.
constexpr GUID kLayerConnectV4{0xc38d57d1, 0x05a7, 0x4c33, {0x90, 0x4f, 0x7f, 0xbc, 0xee, 0xe6, 0x0e, 0x82}};
constexpr GUID kLayerConnectV6{0x4a72393b, 0x319f, 0x44bc, {0x84, 0xc3, 0xba, 0x54, 0xdc, 0xb3, 0xb6, 0xb4}};
constexpr GUID kLayerReceiveV4{0xe1cd9fe7, 0xf4b5, 0x4273, {0x96, 0xc0, 0x59, 0x2e, 0x48, 0x7b, 0x86, 0x50}};
constexpr GUID kLayerReceiveV6{0xa3b42c97, 0x9f04, 0x4672, {0xb8, 0x7e, 0xce, 0xe9, 0xc4, 0x83, 0x25, 0x7f}};
// FWPM_CONDITION_ALE_APP_ID, _FLAGS, _IP_LOCAL_INTERFACE, _IP_PROTOCOL, _IP_LOCAL_PORT,
// _IP_REMOTE_PORT, _IP_REMOTE_ADDRESS.
constexpr GUID kConditionAppId{0xd78e1e87, 0x8644, 0x4ea5, {0x94, 0x37, 0xd8, 0x09, 0xec, 0xef, 0xc9, 0x71}};
constexpr GUID kConditionFlags{0x632ce23b, 0x5167, 0x435c, {0x86, 0xd7, 0xe9, 0x03, 0x68, 0x4a, 0xa8, 0x0c}};
constexpr GUID kConditionLocalInterface{0x4cd62a49, 0x59c3, 0x4969, {0xb7, 0xf3, 0xbd, 0xa5, 0xd3, 0x28, 0x90, 0xa4}};
constexpr GUID kConditionProtocol{0x3971ef2b, 0x623e, 0x4f9a, {0x8c, 0xb1, 0x6e, 0x79, 0xb8, 0x06, 0xb9, 0xa7}};
constexpr GUID kConditionLocalPort{0x0c1ba1af, 0x5765, 0x453f, {0xaf, 0x22, 0xa8, 0xf7, 0x91, 0xac, 0x77, 0x5b}};
constexpr GUID kConditionRemotePort{0xc35a604d, 0xd22b, 0x4e1a, {0x91, 0xb4, 0x68, 0xf6, 0x74, 0xee, 0x67, 0x4b}};
constexpr GUID kConditionRemoteAddress{0xb235ae9a, 0x1d64, 0x49b8, {0xa4, 0x4c, 0x5f, 0xf3, 0xd9, 0x09, 0x50, 0x45}};

// There is no default case; a value outside the four cases falls through to the IPv4 connect
// layer.
const GUID& LayerKey(Layer layer) {
  switch (layer) {
    case Layer::kConnectV4:
      return kLayerConnectV4;
    case Layer::kConnectV6:
      return kLayerConnectV6;
    case Layer::kReceiveV4:
      return kLayerReceiveV4;
    case Layer::kReceiveV6:
      return kLayerReceiveV6;
  }
  return kLayerConnectV4;
}

// Copies the bytes as they lie, so on little-endian Windows a key starting 5a 1c 7e 3d gives Data1
// = 0x3d7e1c5a. Different keys still give different GUIDs, which is what matters here.
GUID ToGuid(const SublayerKey& key) {
  GUID guid;
  static_assert(sizeof(guid) == sizeof(key));
  std::memcpy(&guid, key.data(), sizeof(guid));
  return guid;
}

// One filter's FWPM_FILTER0 with the storage its pointers refer to; not copied or moved once
// made, since the structure points into it.
class NativeFilter {
 public:
  // A field that is zero, empty or false adds no condition, and the engine requires conditions on
  // different fields to hold together. A filter with none of them set therefore matches everything
  // at its layer.
  NativeFilter(const Filter& filter, const SublayerKey& sublayer) {
    name_ = os::Utf8ToWide(filter.Name);
    app_id_ = filter.AppId;
    native_.displayData.name = name_.data();
    native_.layerKey = LayerKey(filter.On);
    native_.subLayerKey = ToGuid(sublayer);
    // An FWP_UINT8 weight is a range index from 0 to 15; the engine works out the rest of the
    // weight within that range.
    native_.weight.type = FWP_UINT8;
    native_.weight.uint8 = filter.Weight;
    native_.action.type = filter.Verdict == Action::kPermit ? FWP_ACTION_PERMIT : FWP_ACTION_BLOCK;

    if (!app_id_.empty()) {
      blob_.size = static_cast<UINT32>(app_id_.size());
      blob_.data = app_id_.data();
      FWPM_FILTER_CONDITION0& c = Add(kConditionAppId, FWP_MATCH_EQUAL, FWP_BYTE_BLOB_TYPE);
      c.conditionValue.byteBlob = &blob_;
    }
    if (filter.Loopback) {
      // ALL_SET tests just this bit, so traffic that carries other flags as well still matches.
      Add(kConditionFlags, FWP_MATCH_FLAGS_ALL_SET, FWP_UINT32).conditionValue.uint32 = kConditionFlagIsLoopback;
    }
    if (filter.Interface != 0) {
      // The engine takes 64-bit values by pointer, hence the copy in a member that lives as long
      // as the structure.
      luid_ = filter.Interface;
      Add(kConditionLocalInterface, FWP_MATCH_EQUAL, FWP_UINT64).conditionValue.uint64 = &luid_;
    }
    if (filter.Protocol != 0)
      Add(kConditionProtocol, FWP_MATCH_EQUAL, FWP_UINT8).conditionValue.uint8 = filter.Protocol;
    if (filter.LocalPort != 0) {
      // Ports are given in host byte order, unlike in a sockaddr, so there is no htons here.
      Add(kConditionLocalPort, FWP_MATCH_EQUAL, FWP_UINT16).conditionValue.uint16 = filter.LocalPort;
    }
    if (filter.RemotePort != 0) {
      Add(kConditionRemotePort, FWP_MATCH_EQUAL, FWP_UINT16).conditionValue.uint16 = filter.RemotePort;
    }
    if (!filter.RemoteAddress.empty()) {
      in_addr v4{};
      if (inet_pton(AF_INET, filter.RemoteAddress.c_str(), &v4) == 1) {
        Add(kConditionRemoteAddress, FWP_MATCH_EQUAL, FWP_UINT32).conditionValue.uint32 = ntohl(v4.s_addr);
      } else if (inet_pton(AF_INET6, filter.RemoteAddress.c_str(), v6_.byteArray16) == 1) {
        Add(kConditionRemoteAddress, FWP_MATCH_EQUAL, FWP_BYTE_ARRAY16_TYPE).conditionValue.byteArray16 = &v6_;
      } else {
        // Text that is neither kind of address must not just lose its condition, as the filter
        // would then match every remote address. FilterAdd turns this flag into an error.
        valid_ = false;
      }
    }
    native_.numFilterConditions = count_;
    native_.filterCondition = count_ == 0 ? nullptr : conditions_;
  }
  NativeFilter(const NativeFilter&) = delete;
  NativeFilter& operator=(const NativeFilter&) = delete;

  bool Valid() const { return valid_; }
  const FWPM_FILTER0* Get() const { return &native_; }

 private:
  // Takes the next slot and leaves the value for the caller to fill in. There is no bounds check:
  // the constructor adds each of its seven fields at most once, which is exactly the size of
  // conditions_. A new kind of condition needs a larger array.
  FWPM_FILTER_CONDITION0& Add(const GUID& field, FWP_MATCH_TYPE match, FWP_DATA_TYPE type) {
    FWPM_FILTER_CONDITION0& c = conditions_[count_++];
    c.fieldKey = field;
    c.matchType = match;
    c.conditionValue.type = type;
    return c;
  }

  std::wstring name_;
  std::vector<std::uint8_t> app_id_;
  FWP_BYTE_BLOB blob_{};
  UINT64 luid_ = 0;
  FWP_BYTE_ARRAY16 v6_{};
  FWPM_FILTER_CONDITION0 conditions_[7]{};
  UINT32 count_ = 0;
  bool valid_ = true;
  FWPM_FILTER0 native_{};
};

class Win32FirewallCalls final : public FirewallCalls {
 public:
  // The dynamic flag ties everything added later to this session's life. *engine is written on
  // success only, so a caller's null handle stays null after a failure.
  std::uint32_t EngineOpen(EngineHandle* engine) override {
    FWPM_SESSION0 session{};
    std::wstring name = L"Vexlo VPN leak protection";
    session.displayData.name = name.data();
    session.flags = kSessionFlagDynamic;
    HANDLE handle = nullptr;
    DWORD code = FwpmEngineOpen0(nullptr, kAuthnWinNt, nullptr, &session, &handle);
    if (code == ERROR_SUCCESS) *engine = handle;
    return code;
  }
  std::uint32_t EngineClose(EngineHandle engine) override { return FwpmEngineClose0(engine); }
  // Flags of 0 ask for a read/write transaction, which adding objects needs.
  std::uint32_t TransactionBegin(EngineHandle engine) override { return FwpmTransactionBegin0(engine, 0); }
  std::uint32_t TransactionCommit(EngineHandle engine) override { return FwpmTransactionCommit0(engine); }
  std::uint32_t TransactionAbort(EngineHandle engine) override { return FwpmTransactionAbort0(engine); }

  std::uint32_t SublayerAdd(EngineHandle engine, const SublayerKey& key) override {
    FWPM_SUBLAYER0 sublayer{};
    std::wstring name = L"Vexlo VPN leak protection";
    sublayer.subLayerKey = ToGuid(key);
    sublayer.displayData.name = name.data();
    // 0xffff is the largest value a 16-bit sublayer weight can hold.
    sublayer.weight = kSublayerWeight;
    return FwpmSubLayerAdd0(engine, &sublayer, nullptr);
  }

  // native must outlive the engine call, since the structure points into it. The filter's id is
  // dropped because filters are not deleted one by one; they go with the session.
  std::uint32_t FilterAdd(EngineHandle engine, const SublayerKey& sublayer, const Filter& filter) override {
    NativeFilter native(filter, sublayer);
    if (!native.Valid()) return ERROR_INVALID_PARAMETER;
    UINT64 id = 0;
    return FwpmFilterAdd0(engine, native.Get(), nullptr, &id);
  }

  std::uint32_t AppIdFromFileName(const std::wstring& path, std::vector<std::uint8_t>* app_id) override {
    FWP_BYTE_BLOB* blob = nullptr;
    DWORD code = FwpmGetAppIdFromFileName0(path.c_str(), &blob);
    if (code != ERROR_SUCCESS) return code;
    if (blob == nullptr) return ERROR_INVALID_DATA;
    // The blob belongs to the engine's allocator, so its bytes are copied out before it is freed.
    // On the failure paths above, app_id is left untouched.
    app_id->assign(blob->data, blob->data + blob->size);
    FwpmFreeMemory0(reinterpret_cast<void**>(&blob));
    return ERROR_SUCCESS;
  }

  Result<std::uint64_t> InterfaceLuid(const std::string& name) override {
    NET_LUID luid{};
    std::wstring alias = os::Utf8ToWide(name);
    DWORD code = ConvertInterfaceAliasToLuid(alias.c_str(), &luid);
    if (code != NO_ERROR) return os::SystemError("ConvertInterfaceAliasToLuid", code);
    return static_cast<std::uint64_t>(luid.Value);
  }
};

}  // namespace

std::shared_ptr<FirewallCalls> NewWin32FirewallCalls() { return std::make_shared<Win32FirewallCalls>(); }

}  // namespace vexlo::firewall
