// FakePathSource: a Source whose reports and host state a test sets, for the tests of the
// watcher and of the tunnel client on both systems.
#pragma once

#include <memory>
#include <mutex>

#include "client/core/pathwatch/path_watch.h"
#include "client/core/pathwatch/signals.h"

namespace vexlo::pathwatch {

// The state is shared by every source Factory() makes, so a test reaches the source of a
// watcher that the code under test started. Thread-safe.
class FakePathSource {
 public:
  // What Read answers from now on.
  void SetHost(Snapshot host);
  // A report as the host sends it after a change of a link, an address or a route.
  void NotifyChange();
  // The host woke from sleep.
  void NotifyResume();
  // How many sources are watching now.
  int Watching() const;
  // For SetSourceFactoryForTesting: each source reads this state and waits for its reports.
  SourceFactory Factory();

 private:
  class View;
  mutable std::mutex mutex_;  // guards host_ and views_
  Snapshot host_;
  std::vector<View*> views_;
};

}  // namespace vexlo::pathwatch
