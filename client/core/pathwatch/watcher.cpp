// The watcher's task: waits for the host's reports, coalesces them, and compares the path once
// a burst is over.
#include <exception>
#include <mutex>
#include <system_error>

#include "client/core/pathwatch/path_watch.h"
#include "common/log/log.h"

namespace vexlo::pathwatch {
namespace {

std::mutex& FactoryMutex() {
  static auto* mutex = new std::mutex();  // never destroyed: watchers may start at exit
  return *mutex;
}

SourceFactory& Factory() {
  static auto* factory = new SourceFactory();
  return *factory;
}

Result<std::unique_ptr<Source>> NewSource() {
  SourceFactory factory;
  {
    std::lock_guard lock(FactoryMutex());
    factory = Factory();
  }
  return factory ? factory() : NewPlatformSource();
}

}  // namespace

SourceFactory SetSourceFactoryForTesting(SourceFactory factory) {
  std::lock_guard lock(FactoryMutex());
  std::swap(Factory(), factory);
  return factory;
}

Result<std::unique_ptr<Watcher>> Watcher::Start(Watched what, Callbacks callbacks) {
  auto source = NewSource();
  if (!source) return source.error();
  auto host = (*source)->Read();
  if (!host) return host.error();
  Baseline start = TakeBaseline(*host, what);
  std::unique_ptr<Watcher> watcher(new Watcher(std::move(*source), std::move(what), start, std::move(callbacks)));
  try {
    watcher->task_ = std::thread([w = watcher.get()] { w->Run(); });
  } catch (const std::system_error& e) {
    return Error::New(std::string("cannot start the path watcher: ") + e.what());
  }
  return watcher;
}

Watcher::Watcher(std::unique_ptr<Source> source, Watched what, Baseline start, Callbacks callbacks)
    : source_(std::move(source)), what_(std::move(what)), start_(start), callbacks_(std::move(callbacks)) {}

Watcher::~Watcher() {
  RequestStop();
  if (!task_.joinable()) return;
  if (task_.get_id() == std::this_thread::get_id()) {
    task_.detach();  // destroyed from a callback: the task ends on the stop once it returns
    return;
  }
  task_.join();
}

void Watcher::RequestStop() {
  stopped_.store(true);
  source_->Stop();
}

void Watcher::Run() {
  try {
    Coalescer burst;
    while (!stopped_.load()) {
      const Source::Wake wake = source_->Wait(burst.DueAt());
      if (wake == Source::Wake::kStopped || stopped_.load()) return;
      if (wake == Source::Wake::kResumed) {
        log::Info("the host woke from sleep");
        if (callbacks_.Resumed) callbacks_.Resumed();
        continue;
      }
      if (wake == Source::Wake::kChanged) burst.Report(Clock::now());
      if (!burst.Due(Clock::now())) continue;
      burst.Clear();
      auto host = source_->Read();
      if (!host) {
        log::Warn("cannot read the host's network state: ", host.error());
        continue;
      }
      std::string reason = PathChange(start_, *host, what_);
      if (reason.empty()) {
        log::Debug("network change left the path to the server as it was");
        continue;
      }
      log::Info("network path changed (" + reason + "), reconnecting");
      // A copy: the owner may destroy the watcher from this callback. Nothing of the watcher
      // is touched once it returns.
      auto changed = callbacks_.PathChanged;
      if (!stopped_.load() && changed) changed(reason, *host);
      return;
    }
  } catch (const std::exception& e) {
    log::Error("path watcher failed: ", e.what());
  }
}

}  // namespace vexlo::pathwatch
