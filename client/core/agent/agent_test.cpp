/*
 * Drives the agent through its public interface, first with a fake protocol client and then with
 * the default protocol table. In the fixture a connect request makes the service ask for a client
 * and gets the fake, whose statuses travel through the service to the agent's event queue, where
 * the tests read them in order. Start has to come before the queue is read, because there is none
 * until then. The retry limit and the agent queue are shared by the whole process, so the tests
 * here affect the same objects.
 */
#include "client/core/agent/agent.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "client/core/agent/default_protocols.h"
#include "client/core/protocols/simpletunnelext/client.h"
#include "client/core/settings.h"
#include "tests/support/log_capture.h"

namespace vexlo::agent {
namespace {

using event::VPNStatus;
using namespace std::chrono_literals;
// An upper limit for one wait: a receive returns as soon as an event arrives, so only a failing
// test takes this long.
constexpr auto kWait = 10s;

// Opens at Connect (Connecting, Connected) and closes in order at Disconnect.
class OrderlyProtocol : public core::IVPNProtocol {
 public:
  // The status becomes active before the first event is sent, so a test that has read the events
  // also sees the active status. The queue is kept for Disconnect.
  Error Connect(const core::VPNServer&, const core::VPNCredential&, const core::VPNConfiguration&,
                std::shared_ptr<core::StatusChannel> events) override {
    events_ = events;
    status_ = core::ConnectionStatusActive;
    events->Send(event::NewStatus(VPNStatus::Connecting));
    // The loop reads the queue once Connect has returned; this task hands over the rest.
    task_ = std::jthread([events] { events->Send(event::NewStatus(VPNStatus::Connected)); });
    return Error();
  }
  core::VPNConnectionDetails Details() override { return {}; }
  void Disconnect(bool force) override {
    // The exchange lets one caller through for each connection: a second Disconnect finds idle and
    // sends nothing. Before the first Connect the status is none, so events_ is not used while it
    // is still null.
    if (status_.exchange(core::ConnectionStatusIdle) != core::ConnectionStatusActive) return;
    // Set before the closing events, so a test that has received Shutdown reads the final value.
    forced = force;
    for (auto status : {VPNStatus::Disconnecting, VPNStatus::Disconnected, VPNStatus::Shutdown}) {
      events_->Send(event::NewStatus(status));
    }
  }
  void Dispose() override {}
  void Init() override { status_ = core::ConnectionStatusIdle; }
  std::string Log() override { return ""; }
  core::VPNConnectionStatus Status() override { return status_; }

  std::atomic<bool> forced{false};

 private:
  std::shared_ptr<core::StatusChannel> events_;
  std::atomic<core::VPNConnectionStatus> status_{core::ConnectionStatusNone};
  // Declared last, so it is destroyed first, which joins the thread. Assigning a new thread in a
  // later Connect also joins the previous one.
  std::jthread task_;
};

class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core::Settings.MaxRetries = 0;
    service::ServiceOptions options;
    // Every request gets the same fake, whatever the protocol name, so a test can inspect it
    // afterwards.
    options.protocols = [this](std::string_view, core::IVPNService&) { return protocol_; };
    options.removeRoutes = [] { return Error(); };
    agent_ = New(std::move(options));
  }

  // Stops at the first wait that times out and returns what it has. If only two of three expected
  // events arrive, the result holds two and the comparison fails instead of hanging.
  std::vector<VPNStatus> Next(std::size_t n) {
    std::vector<VPNStatus> out;
    while (out.size() < n) {
      auto e = agent_->EventChan()->RecvFor(kWait);
      if (!e) break;
      out.push_back(e->Status);
    }
    return out;
  }
  Error Connect() {
    return agent_->Connect(core::VPNServer{"", "198.18.0.1", 443, "tcp", "simpletunnelext"}, core::VPNCredential{},
                           core::VPNConfiguration{});
  }

  std::shared_ptr<OrderlyProtocol> protocol_ = std::make_shared<OrderlyProtocol>();
  // Destroyed before protocol_, which the factory given to the service reads through the fixture.
  std::unique_ptr<ClientAgent> agent_;
};

TEST_F(AgentTest, EventQueueExistsFromStartAndCarriesTheServiceEvents) {
  EXPECT_EQ(agent_->EventChan(), nullptr);
  ASSERT_FALSE(agent_->Start(platform::StartInfo{}));
  ASSERT_NE(agent_->EventChan(), nullptr);
  EXPECT_EQ(agent_->EventChan()->Capacity(), 10u);
  EXPECT_EQ(agent_->Status(), core::ConnectionStatusNone);

  ASSERT_FALSE(Connect());
  EXPECT_EQ(Next(2), (std::vector{VPNStatus::Connecting, VPNStatus::Connected}));
  EXPECT_EQ(agent_->Status(), core::ConnectionStatusActive);
  agent_->Disconnect(false);
  EXPECT_EQ(Next(3), (std::vector{VPNStatus::Disconnecting, VPNStatus::Disconnected, VPNStatus::Shutdown}));
  EXPECT_FALSE(protocol_->forced);
}

// An empty profile is enough here because the fake ignores what it is asked to connect to. The
// events equal those of an ordinary disconnect, so the flag is what tells the two apart.
TEST_F(AgentTest, ReloadIsAForcedDisconnect) {
  ASSERT_FALSE(agent_->Start(platform::StartInfo{}));
  ASSERT_FALSE(agent_->ConnectProfile(profile::VPNProfile{}));
  EXPECT_EQ(Next(2), (std::vector{VPNStatus::Connecting, VPNStatus::Connected}));
  agent_->Reload();
  EXPECT_EQ(Next(3), (std::vector{VPNStatus::Disconnecting, VPNStatus::Disconnected, VPNStatus::Shutdown}));
  EXPECT_TRUE(protocol_->forced);
}

TEST_F(AgentTest, StopUnsubscribesAndStopsTheService) {
  ASSERT_FALSE(agent_->Start(platform::StartInfo{}));
  ASSERT_FALSE(Connect());
  EXPECT_EQ(Next(2), (std::vector{VPNStatus::Connecting, VPNStatus::Connected}));

  std::atomic<bool> stop_taken{false};
  // The agent queue has no buffer, so Stop would wait for a receiver that never comes if this
  // thread were not there to take the record.
  std::thread holder([&, agent_chan = AgentChan()] {
    if (auto record = agent_chan->RecvFor(kWait); record && (*record)->Stop) stop_taken = true;
  });
  auto events = agent_->EventChan();
  agent_->Stop(Error());  // returns once the holder took the stop record
  holder.join();
  EXPECT_TRUE(stop_taken);
  EXPECT_TRUE(protocol_->Status() == core::ConnectionStatusIdle);  // Stop disconnected the tunnel
  // Nothing more arrives on the event queue, and it is not closed.
  EXPECT_FALSE(events->RecvFor(50ms));
  EXPECT_FALSE(events->Closed());
  EXPECT_TRUE(Connect());  // no request is taken after Stop
}

// Names that are not "simpletunnelext", exactly.
constexpr std::string_view kUnknownProtocols[] = {"", "ikev2", "SimpleTunnelExt", "simpletunnelext ", "simpletunnel"};

// The rejected names include a different case, a trailing space and a mere prefix, which shows
// that the match is exact.
TEST(DefaultProtocols, MakesATunnelClientForSimpleTunnelExtOnly) {
  struct NoService : core::IVPNService {
    void Emit(std::shared_ptr<const core::VPNEvent>) override {}
  } service;
  auto made = DefaultProtocols("simpletunnelext", service);
  auto tunnel_client = std::dynamic_pointer_cast<client::SimpleTunnelExtClient>(made);
  ASSERT_NE(tunnel_client, nullptr);
  EXPECT_EQ(tunnel_client->Service(), &service);
  EXPECT_NE(DefaultProtocols("simpletunnelext", service), made);  // a new client for every attempt
  for (std::string_view name : kUnknownProtocols) {
    SCOPED_TRACE(name);
    EXPECT_EQ(DefaultProtocols(name, service), nullptr);
  }
}

TEST(DefaultProtocols, AnyOtherNameFailsEveryAttemptAsUnsupported) {
  vexlo::testing::LogCapture log;
  // Puts the process-wide limit back when the test ends, also when a failed ASSERT returns early.
  struct RestoreMaxRetries {
    std::int64_t previous = core::Settings.MaxRetries;
    ~RestoreMaxRetries() { core::Settings.MaxRetries = previous; }
  } restore;
  core::Settings.MaxRetries = 1;  // one attempt, then the hook
  for (std::string_view name : kUnknownProtocols) {
    SCOPED_TRACE(name);
    std::mutex mutex;
    std::condition_variable exhausted_changed;
    bool exhausted = false;
    service::ServiceOptions options;
    options.protocols = DefaultProtocols;
    options.removeRoutes = [] { return Error(); };
    // Runs on the service's side while the test waits. Setting the flag under the mutex means the
    // wake-up cannot slip between the test's check and its wait.
    options.attemptsExhausted = [&] {
      std::lock_guard lock(mutex);
      exhausted = true;
      exhausted_changed.notify_all();
    };
    // Declared after the mutex, the condition and the flag, so an early return destroys the agent
    // before the objects its hook refers to.
    auto agent = New(std::move(options));
    ASSERT_FALSE(agent->Start(platform::StartInfo{}));
    // The request itself is accepted even for an unknown name; the failure shows up later, in the
    // service's attempt.
    ASSERT_FALSE(agent->Connect(core::VPNServer{"", "198.18.0.1", 443, "tcp", std::string(name)}, core::VPNCredential{},
                                core::VPNConfiguration{}));
    {
      std::unique_lock lock(mutex);
      ASSERT_TRUE(exhausted_changed.wait_for(lock, kWait, [&] { return exhausted; }));
    }
    EXPECT_EQ(log.Count("error", "error reconnecting: unsupported protocol"), 1);
    EXPECT_EQ(log.Count("error", "connect error: unsupported protocol"), 0);  // no client was made
    // The front ends learn that nothing more is tried.
    auto last = agent->EventChan()->RecvFor(kWait);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->Status, VPNStatus::Disconnected);
    EXPECT_EQ(agent->Status(), core::ConnectionStatusNone);
    // The agent goes before the log is cleared, so lines from its shutdown cannot count towards
    // the next name.
    agent.reset();
    log.Clear();
  }
}

}  // namespace
}  // namespace vexlo::agent
