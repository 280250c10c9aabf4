// RunBounded: runs a call that cannot be interrupted (name resolution) on a task of its own and
// waits for its result only until a deadline passes or the caller's stop token is triggered.
// A call that is given up keeps running to its end on its own task and its result is thrown
// away; the caller never waits for it.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "common/errors/error.h"
#include "common/net/conn.h"
#include "common/sync/stop.h"

namespace vexlo::net::detail {

// fn() returns Result<T>. Errors besides fn's own: ErrTimeout at the deadline, ErrCanceled
// once cancel is triggered, or "cannot start a task: ..." when no thread can be made.
template <typename T, typename Fn>
Result<T> RunBounded(Fn fn, Deadline deadline, sync::StopToken cancel) {
  struct Shared {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<Result<T>> result;
  };
  auto shared = std::make_shared<Shared>();
  try {
    std::thread([shared, fn = std::move(fn)]() mutable {
      Result<T> result = fn();
      std::lock_guard lock(shared->mutex);
      shared->result.emplace(std::move(result));
      shared->done.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    return Error::New(std::string("cannot start a task: ") + e.what());
  }
  sync::StopWaker waker(cancel, [shared] {
    std::lock_guard lock(shared->mutex);
    shared->done.notify_all();
  });
  std::unique_lock lock(shared->mutex);
  auto ready = [&] { return shared->result.has_value() || cancel.StopRequested(); };
  if (deadline == kNoDeadline) {
    shared->done.wait(lock, ready);
  } else {
    shared->done.wait_until(lock, deadline, ready);
  }
  if (shared->result) return std::move(*shared->result);
  if (cancel.StopRequested()) return ErrCanceled;
  return ErrTimeout;
}

}  // namespace vexlo::net::detail
