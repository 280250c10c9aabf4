// Choosing the TAP-Windows adapter.
#include "common/tun/adapter_selection.h"

#include <algorithm>
#include <cctype>

#include "common/log/log.h"

namespace vexlo::tun {
namespace {

// The sizes are compared first because std::equal reads as many characters from b as a has. The
// casts matter because std::tolower is undefined for negative char values.
bool EqualIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

bool IsTapComponentId(std::string_view component_id) {
  return EqualIgnoringCase(component_id, kComponentId) ||
         EqualIgnoringCase(component_id, "root\\" + std::string(kComponentId));
}

std::vector<std::string> TapInstanceIds(const std::vector<AdapterEntry>& entries) {
  std::vector<std::string> ids;
  for (const AdapterEntry& entry : entries) {
    // An entry without an instance id gives OpenFirstAvailable nothing to open.
    if (IsTapComponentId(entry.component_id) && !entry.instance_id.empty()) ids.push_back(entry.instance_id);
  }
  return ids;
}

Result<std::unique_ptr<TapAdapter>> OpenFirstAvailable(const std::vector<std::string>& instance_ids,
                                                       const InstanceOpener& open) {
  if (instance_ids.empty()) {
    return Error::New("Failed to find the tap device in registry with specified ComponentId(" +
                      std::string(kComponentId) + "), TAP driver may be not installed");
  }
  std::string tried;
  for (const std::string& id : instance_ids) {
    // Adapters are opened one at a time, and the first success returns at once, so later ones are
    // never touched.
    auto adapter = open(id);
    if (adapter) return adapter;
    log::Warn("tap device ", id, " cannot be used: ", adapter.error().Message());
    // Causes are joined with "; ", with none before the first: "{A}: busy; {B}: disabled".
    tried += (tried.empty() ? "" : "; ") + id + ": " + adapter.error().Message();
  }
  // Reached only when every id failed, so the count is that of the whole list, which is at least
  // one here.
  return Error::New("Failed to open any tap device (" + std::to_string(instance_ids.size()) +
                    (instance_ids.size() == 1 ? " adapter" : " adapters") + " tried; " + tried + ")");
}

}  // namespace vexlo::tun
