// The fake source's shared state and the sources that read it.
#include "client/core/pathwatch/fake_source.h"

#include <algorithm>

namespace vexlo::pathwatch {

class FakePathSource::View final : public Source {
 public:
  explicit View(std::shared_ptr<FakePathSource> state) : state_(std::move(state)) {
    // Registers under the same mutex the notifications hold, so a view either misses a report
    // entirely or receives it whole.
    std::lock_guard lock(state_->mutex_);
    state_->views_.push_back(this);
  }
  ~View() override {
    // Waits for a notification that is still walking views_, because signals_ is destroyed only
    // after this body. Without the lock a report could reach a destroyed view.
    std::lock_guard lock(state_->mutex_);
    std::erase(state_->views_, this);
  }
  Wake Wait(std::optional<Clock::time_point> until) override { return signals_.Wait(until); }
  void Stop() override { signals_.Stop(); }
  Result<Snapshot> Read() override {
    std::lock_guard lock(state_->mutex_);
    return state_->host_;
  }
  Signals& signals() { return signals_; }

 private:
  const std::shared_ptr<FakePathSource> state_;
  Signals signals_;
};

void FakePathSource::SetHost(Snapshot host) {
  std::lock_guard lock(mutex_);
  host_ = std::move(host);
}

void FakePathSource::NotifyChange() {
  std::lock_guard lock(mutex_);
  // Every view has its own Signals, so a report taken by one watcher is still pending for the
  // others. The lock order here is mutex_, then the mutex inside Signals; Wait takes only the
  // latter, so the two cannot deadlock.
  for (View* view : views_) view->signals().Changed();
}

void FakePathSource::NotifyResume() {
  std::lock_guard lock(mutex_);
  for (View* view : views_) view->signals().Resumed();
}

int FakePathSource::Watching() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(views_.size());
}

SourceFactory FakePathSource::Factory() {
  return [this]() -> Result<std::unique_ptr<Source>> {
    // The views keep no ownership of the test's object: it outlives every watcher it feeds.
    return std::unique_ptr<Source>(new View(std::shared_ptr<FakePathSource>(this, [](FakePathSource*) {})));
  };
}

}  // namespace vexlo::pathwatch
