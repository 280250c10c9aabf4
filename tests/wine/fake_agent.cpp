// The agent of the test build of the program: it starts, never connects and reports no
// connection, so that start-up, import and shutdown run without a server.
#include "client/tray/application.h"
#include "common/log/log.h"

namespace vexlo::tray {
namespace {

class FakeAgent final : public AppAgent {
 public:
  Error Start() override {
    log::Debug("startInfo: ", "");
    events_ = std::make_shared<EventChannel>(10);
    return {};
  }
  core::VPNConnectionStatus Status() override { return core::ConnectionStatusNone; }
  void Disconnect(bool) override {}
  Error ConnectProfile(const profile::VPNProfile&) override { return Error::New("no server in this test"); }
  std::shared_ptr<EventChannel> EventChan() override { return events_; }

 private:
  std::shared_ptr<EventChannel> events_;
};

}  // namespace

std::unique_ptr<AppAgent> NewInprocAgent() { return std::make_unique<FakeAgent>(); }

}  // namespace vexlo::tray
