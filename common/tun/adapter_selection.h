// Choosing the TAP-Windows adapter: which registry entries are TAP adapters, and opening the
// first of them that can be had. Portable, so that the rules are tested on every platform.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/error.h"
#include "common/tun/tap_adapter.h"

namespace vexlo::tun {

// One entry under the network adapter class key.
struct AdapterEntry {
  std::string component_id;  // "ComponentId"
  std::string instance_id;   // "NetCfgInstanceId"
};

// True for the component ids the TAP-Windows driver registers its adapters with: "tap0901"
// (older installers) and "root\tap0901" (current ones), in any case.
bool IsTapComponentId(std::string_view component_id);

// The instance ids of the TAP adapters among entries, in registry order. Entries without an
// instance id are skipped.
std::vector<std::string> TapInstanceIds(const std::vector<AdapterEntry>& entries);

// Opens an adapter by instance id; fails when the adapter is held by another program,
// disabled, or cannot be configured.
using InstanceOpener = std::function<Result<std::unique_ptr<TapAdapter>>(const std::string& instance_id)>;

// Tries each instance in turn and returns the first adapter that opens. With no instances it
// fails with the "not found" error; when every one fails, the error names each adapter tried
// with its own cause.
Result<std::unique_ptr<TapAdapter>> OpenFirstAvailable(const std::vector<std::string>& instance_ids,
                                                       const InstanceOpener& open);

}  // namespace vexlo::tun
