// The registry of named counters: one map for the process, never shrunk.
#include "common/tun/counters.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace vexlo::tun {
namespace {

struct Registry {
  std::mutex mutex;  // guards counters
  std::map<std::string, std::unique_ptr<Counter>, std::less<>> counters;
};

Registry& TheRegistry() {
  static Registry* registry = new Registry();  // never destroyed: counters are used until exit
  return *registry;
}

}  // namespace

Counter& GetOrRegisterCounter(std::string_view name) {
  Registry& registry = TheRegistry();
  std::lock_guard lock(registry.mutex);
  auto it = registry.counters.find(name);
  if (it == registry.counters.end()) {
    it = registry.counters.emplace(std::string(name), std::make_unique<Counter>()).first;
  }
  return *it->second;
}

const Counter* FindCounter(std::string_view name) {
  Registry& registry = TheRegistry();
  std::lock_guard lock(registry.mutex);
  auto it = registry.counters.find(name);
  return it == registry.counters.end() ? nullptr : it->second.get();
}

}  // namespace vexlo::tun
