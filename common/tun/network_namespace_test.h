// Test-only: runs a test body inside a network namespace of its own, made on a thread of its
// own (unshare(CLONE_NEWNET) moves only the calling thread), so neither the rest of the
// process nor the host sees what the body creates; the namespace and its devices go when that
// thread's descriptors close. Needs root and /dev/net/tun.
#pragma once

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <thread>

namespace vexlo::tun {

inline bool CanMakeNamespaces() { return geteuid() == 0 && access("/dev/net/tun", R_OK | W_OK) == 0; }

// Runs body on a new thread inside a new, empty network namespace. A body that outlives
// 30 s (far above any bound inside it) aborts the run rather than hang it.
inline void InNewNetworkNamespace(const std::function<void()>& body) {
  std::packaged_task<void()> task([&body] {
    if (unshare(CLONE_NEWNET) != 0) {
      ADD_FAILURE() << "unshare(CLONE_NEWNET): " << std::strerror(errno);
      return;
    }
    body();
  });
  std::future<void> done = task.get_future();
  std::thread thread(std::move(task));
  if (done.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    // The thread cannot be stopped from here, and joining it would hang the run.
    ADD_FAILURE() << "the namespace body outlived its deadline";
    std::abort();
  }
  thread.join();
  done.get();
}

}  // namespace vexlo::tun
