// The process's registry of named counters (the device's packet and byte counts live here).
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

namespace vexlo::tun {

// A signed 64-bit count. Thread-safe: each increase is one atomic add.
class Counter {
 public:
  void Inc(std::int64_t amount) { value_.fetch_add(amount, std::memory_order_relaxed); }
  std::int64_t Count() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::int64_t> value_{0};
};

// The counter registered under name, registered with value 0 on first use. The reference stays
// valid for the life of the process. Thread-safe.
Counter& GetOrRegisterCounter(std::string_view name);
// The counter registered under name, or null. Thread-safe.
const Counter* FindCounter(std::string_view name);

}  // namespace vexlo::tun
