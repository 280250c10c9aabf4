/*
 * Runs a VPNService through whole connect requests against scripted protocol clients and checks
 * the statuses a subscriber hears, the retry waits, the number of dials and the log. The fixture
 * hands the service its fakes as options; a factory builds one scripted client per dial, and that
 * client plays its step on its own thread into the status channel the service gave it. The
 * service's reactions come back through a poll channel, counters and the captured log, which the
 * tests wait on with a bound instead of sleeping. Settings, log output and firewall backend are
 * process-wide, so the tests put them back. The service must be gone before the agent reader stops
 * and before the client threads are joined.
 */
#include "client/core/service/service.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "client/core/firewall/firewall.h"
#include "client/core/settings.h"
#include "common/errors/vpn_error.h"
#include "common/log/log.h"
#include "common/text/value_text.h"

namespace vexlo::service {
namespace {

using event::VPNStatus;
using namespace std::chrono_literals;
constexpr auto kWait = 10s;  // bound of every wait; a passing run never comes near it

// Log capture that a test can wait on.
class LogCapture : public log::Writer {
 public:
  // Wakes waiters while the lock is still held, so a WaitFor that just found too few matches
  // cannot miss the line being added.
  bool Write(std::string_view line) override {
    std::lock_guard lock(mutex_);
    text_ += line;
    changed_.notify_all();
    return true;
  }
  // Searches the text captured so far, not just new lines, so a line written before the call
  // counts too. Returns false after kWait. Tests that loop over cases install a fresh capture for
  // this reason: an old match would end the wait at once.
  bool WaitFor(std::string_view needle, int times = 1) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kWait, [&] { return CountLocked(needle) >= times; });
  }
  int Count(std::string_view needle) {
    std::lock_guard lock(mutex_);
    return CountLocked(needle);
  }
  std::string Text() {
    std::lock_guard lock(mutex_);
    return text_;
  }

 private:
  int CountLocked(std::string_view needle) const {
    int n = 0;
    // The search resumes one character after the last match, so overlapping matches count as well.
    // An empty needle would match at every position.
    for (std::size_t at = text_.find(needle); at != std::string::npos; at = text_.find(needle, at + 1)) ++n;
    return n;
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string text_;
};

// Records every retry wait and returns at once, unless held; a held sleep ends when woken.
class FakeClock : public Clock {
 public:
  // Fixed, so that log lines carrying the event time can be compared literally;
  // EmitIgnoresDuplicatesAndDropsAnIdleClient looks for this number.
  std::int64_t NowUnix() override { return 1700000000; }
  void Sleep(std::chrono::milliseconds delay, const sync::StopToken& wake) override {
    // Made before mutex_ is locked, because its callback takes the same mutex. The callback locks
    // before it notifies: the stop state is not guarded by mutex_, so without the lock the wake
    // could fall between the check of the condition and the start of the wait and be lost.
    sync::StopWaker waker(wake, [this] {
      std::lock_guard lock(mutex_);
      changed_.notify_all();
    });
    std::unique_lock lock(mutex_);
    // Recorded before the wait, so WaitForSleeps returns while the sleeper is still held and a
    // test can act in the middle of a retry wait.
    delays_ms_.push_back(delay.count());
    changed_.notify_all();
    changed_.wait_for(lock, kWait, [&] { return !hold_ || wake.StopRequested(); });
  }
  // In whole seconds.
  std::vector<std::int64_t> Delays() {
    std::lock_guard lock(mutex_);
    std::vector<std::int64_t> seconds;
    // The division drops fractions: 1500 ms would read as 1. Tests with spread delays use DelaysMs
    // instead.
    for (std::int64_t ms : delays_ms_) seconds.push_back(ms / 1000);
    return seconds;
  }
  std::vector<std::int64_t> DelaysMs() {
    std::lock_guard lock(mutex_);
    return delays_ms_;
  }
  // Applies to sleeps that check the condition from now on, and there is no release: a held sleep
  // ends through its stop token or after kWait.
  void Hold() {
    std::lock_guard lock(mutex_);
    hold_ = true;
  }
  bool WaitForSleeps(std::size_t n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kWait, [&] { return delays_ms_.size() >= n; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::int64_t> delays_ms_;
  bool hold_ = false;
};

// A count that a test can wait on.
class Counter {
 public:
  void operator++() {
    std::lock_guard lock(mutex_);
    ++n_;
    changed_.notify_all();
  }
  // Resets the count between the cases of one test. It does not notify, so it is no way to satisfy
  // a waiting WaitAtLeast.
  Counter& operator=(int n) {
    std::lock_guard lock(mutex_);
    n_ = n;
    return *this;
  }
  operator int() const {
    std::lock_guard lock(mutex_);
    return n_;
  }
  bool WaitAtLeast(int n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kWait, [&] { return n_ >= n; });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  int n_ = 0;
};

// The default Error tests as false, which is how a status without an error is built.
event::VPNStatusEvent Ev(VPNStatus status, Error error = Error()) {
  auto e = event::NewStatus(status);
  e.Error = std::move(error);
  return e;
}

// What one attempt's protocol client does.
struct Step {
  Error connect_error;                             // Connect fails with it
  std::vector<event::VPNStatusEvent> events;        // sent after Connecting
  bool until_disconnect = false;                    // then wait for Disconnect ...
  std::vector<event::VPNStatusEvent> on_disconnect; // ... and send these
  std::function<void()> during_connect;             // runs inside Connect, after the open
};

// A tunnel that opens and then ends without an Error and without Disconnecting, the sign that
// nobody on this side asked for it. The tests expect such an end to be redialled at once, with no
// retry wait.
std::vector<event::VPNStatusEvent> ClosedByServer() {
  return {Ev(VPNStatus::Connected), Ev(VPNStatus::Disconnected), Ev(VPNStatus::Shutdown)};
}
std::vector<event::VPNStatusEvent> ClosedByUser() {
  return {Ev(VPNStatus::Disconnecting), Ev(VPNStatus::Disconnected), Ev(VPNStatus::Shutdown)};
}
// The dial itself fails, so the client sends no event; whatever a subscriber hears about it comes
// from the service.
Step Fails() { return Step{Error::New("refused"), {}, false, {}, {}}; }
Step RunsUntilDisconnect() { return Step{Error(), {Ev(VPNStatus::Connected)}, true, ClosedByUser(), {}}; }

// Threads of the fake clients; joined when the test ends, after the service is gone.
class Tasks {
 public:
  // Clearing the vector destroys the jthreads, which joins them. The scripts do not look at a stop
  // token, so a client still waiting for its Disconnect holds up the end of the test for as long
  // as kWait.
  ~Tasks() {
    std::lock_guard lock(mutex_);
    threads_.clear();
  }
  void Add(std::jthread thread) {
    std::lock_guard lock(mutex_);
    threads_.push_back(std::move(thread));
  }

 private:
  std::mutex mutex_;
  std::vector<std::jthread> threads_;
};

// Like the tunnel client, it tells the service that the tunnel is ready before it sends
// Connected, and ends the tunnel with the service's error instead.
class ScriptedProtocol : public core::IVPNProtocol, public std::enable_shared_from_this<ScriptedProtocol> {
 public:
  ScriptedProtocol(Step step, Tasks& tasks, Counter& disposed, core::IVPNService& service)
      : step_(std::move(step)), tasks_(tasks), disposed_(disposed), service_(service) {}

  // Returns as soon as the script's thread is started, so an empty Error means the dial went
  // through, not that the tunnel is up; that is told later by Connected.
  Error Connect(const core::VPNServer&, const core::VPNCredential&, const core::VPNConfiguration&,
                std::shared_ptr<core::StatusChannel> events) override {
    // Leaves status_ as Init set it, Idle, which is what the tests expect to see while the service
    // waits to retry with the failed client still in place.
    if (step_.connect_error) return step_.connect_error;
    // Set before Connecting and during_connect, because Disconnect does nothing but note the force
    // flag on a client that is not active. A disconnect made from during_connect would be lost
    // otherwise.
    status_ = core::ConnectionStatusActive;
    events->Send(Ev(VPNStatus::Connecting));
    if (step_.during_connect) step_.during_connect();
    // The thread holds shared pointers to the client and its channel, so both last until the
    // script ends even if the service has let go of them.
    tasks_.Add(std::jthread([self = shared_from_this(), events] { self->Run(*events); }));
    return Error();
  }
  core::VPNConnectionDetails Details() override { return {}; }
  void Disconnect(bool force) override {
    std::lock_guard lock(mutex_);
    forced_ = force;
    if (status_ != core::ConnectionStatusActive) return;
    // The flag stays set, so a Disconnect that comes before Run starts to wait still counts: the
    // wait then ends at once and on_disconnect is sent.
    disconnect_ = true;
    changed_.notify_all();
  }
  void Dispose() override { ++disposed_; }
  void Init() override { status_ = core::ConnectionStatusIdle; }
  std::string Log() override { return ""; }
  core::VPNConnectionStatus Status() override { return status_; }
  bool Forced() {
    std::lock_guard lock(mutex_);
    return forced_;
  }

 private:
  // Plays the script on the client's thread: first the events, then, if asked, the wait for
  // Disconnect and its events. Any early end of the first part skips the second.
  void Run(core::StatusChannel& events) {
    auto send = [&](const std::vector<event::VPNStatusEvent>& list) {
      for (const auto& e : list) {
        if (e.Status == VPNStatus::Connected) {
          // Asked before Connected goes out, so a refusal can still replace it. On an error the
          // rest of the script is dropped and the front ends hear Error and Shutdown, never
          // Connected.
          if (Error err = service_.TunnelReady({"tun0", true, {"198.18.5.53"}})) {
            status_ = core::ConnectionStatusIdle;
            events.Send(Ev(VPNStatus::Error, err));
            events.Send(Ev(VPNStatus::Shutdown));
            return false;
          }
        }
        // Goes idle before Shutdown is sent, so whoever receives Shutdown and then asks for the
        // status does not find the client still active.
        if (e.Status == VPNStatus::Shutdown) status_ = core::ConnectionStatusIdle;
        if (!events.Send(e)) return false;
      }
      return true;
    };
    if (!send(step_.events)) return;
    if (!step_.until_disconnect) return;
    {
      std::unique_lock lock(mutex_);
      // On a timeout the client ends silently; the test then fails on the missing events instead
      // of hanging.
      if (!changed_.wait_for(lock, kWait, [&] { return disconnect_; })) return;
    }
    send(step_.on_disconnect);
  }

  const Step step_;
  Tasks& tasks_;                // not owned; outlives this client's task
  Counter& disposed_;           // not owned; outlives this client
  core::IVPNService& service_;  // not owned; outlives this client
  std::atomic<core::VPNConnectionStatus> status_{core::ConnectionStatusNone};
  std::mutex mutex_;  // guards disconnect_, forced_
  std::condition_variable changed_;
  bool disconnect_ = false;
  bool forced_ = false;
};

// Each test calls StartService, then Connect, then reads statuses with Next. Tests that run
// several cases must themselves drop the service, stop the agent reader and clear what piles up,
// such as made_, before the next StartService.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::SetOutput(log_);
    log::SetLogLevel("debug");
    // Zero means no limit: with it the service is expected to go on dialling after thirteen
    // failures. Tests that leave it at zero and still see one dial thus prove that something other
    // than the limit ended the attempts.
    core::Settings.MaxRetries = 0;
  }
  void TearDown() override {
    // The service goes first, while the agent reader still runs, because handing over a stop
    // record waits for that reader. The log output is put back last, so lines from the shutdown
    // still go to the capture.
    service_.reset();
    StopAgentReader();
    log::SetOutput(log::NewStreamWriter(stderr, false));
    log::SetLogLevel("info");
    core::Settings.MaxRetries = 0;
  }

  // Ends the reader of the agent queue; the next StartService makes a fresh queue.
  void StopAgentReader() {
    agent_->Close();
    // Close comes before the join, since the reader leaves its loop when Recv has nothing more to
    // give. The check for joinable lets TearDown call this again after a test has already done so.
    if (agent_reader_.joinable()) agent_reader_.join();
    agent_ = std::make_shared<AgentChannel>(0);
  }

  // Starts a service whose n-th client follows steps[n] (the last step repeats).
  void StartService(std::vector<Step> steps) {
    steps_ = std::move(steps);
    ServiceOptions options;
    options.clock = clock_;
    options.removeRoutes = [this] {
      ++routes_removed_;
      return Error();
    };
    options.attemptsExhausted = [this] { ++exhausted_; };
    options.retryLostConnections = retry_lost_;
    options.random = random_;
    options.retryScheduled = [this](std::chrono::milliseconds wait, const Error& cause) {
      std::lock_guard lock(mutex_);
      scheduled_.push_back({wait.count(), cause ? cause.Message() : "-"});
    };
    options.protocols = [this](std::string_view protocol,
                               core::IVPNService& service) -> std::shared_ptr<core::IVPNProtocol> {
      if (protocol != core::kProtocolSimpleTunnelExt) return nullptr;
      std::lock_guard lock(mutex_);
      // Picks by the number of clients made so far: with two steps, dials one, two and three get
      // steps 0, 1 and 1. The count runs on across services, so a test that starts a second one
      // clears made_ first or it would begin in the middle of the script.
      const Step& step = steps_[std::min(made_.size(), steps_.size() - 1)];
      made_.push_back(std::make_shared<ScriptedProtocol>(step, tasks_, disposed_, service));
      return made_.back();
    };
    service_ = std::make_unique<VPNService>(std::move(options));
    // Opened before Start, so the test subscriber is in place for the first event of the first
    // request.
    events_ = service_->OpenPollChan("test");
    // The thread captures its own pointer to the queue, because StopAgentReader puts a new queue
    // in agent_. It keeps taking records, without which a hand-over on this queue of capacity zero
    // would block.
    agent_reader_ = std::thread([agent = agent_, this] {
      while (auto record = agent->Recv()) {
        if ((*record)->Stop) ++stop_records_;
      }
    });
    ASSERT_FALSE(service_->Start(agent_));
  }

  // A false result means the request was accepted; the dial happens later on the service's loop,
  // so its failures show in the events and the log, not here.
  Error Connect(const std::string& protocol = core::kProtocolSimpleTunnelExt) {
    core::VPNServer server{"", "198.18.0.1", 443, core::kPortTypeTcp, protocol};
    core::VPNCredential credential;
    credential.Username = "alice";
    credential.Password = "hunter2";
    return service_->Connect(server, credential, core::VPNConfiguration{});
  }

  // The statuses of the next n events on the test subscriber.
  std::vector<VPNStatus> Next(std::size_t n) {
    std::vector<VPNStatus> out;
    while (out.size() < n) {
      // Gives up at the first event that does not come in time and returns the shorter list, so
      // the comparison in the test shows which statuses did arrive.
      auto e = events_->RecvFor(kWait);
      if (!e) break;
      out.push_back(e->Status);
    }
    return out;
  }

  int Made() {
    std::lock_guard lock(mutex_);
    return static_cast<int>(made_.size());
  }
  std::shared_ptr<ScriptedProtocol> Client(int i) {
    std::lock_guard lock(mutex_);
    return made_.at(static_cast<std::size_t>(i));
  }

  std::shared_ptr<LogCapture> log_ = std::make_shared<LogCapture>();
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  std::shared_ptr<AgentChannel> agent_ = std::make_shared<AgentChannel>(0);
  Counter routes_removed_;
  Counter exhausted_;
  Counter disposed_;
  Counter stop_records_;
  Tasks tasks_;  // before service_: the clients' tasks are joined after the service is gone
  std::mutex mutex_;  // guards steps_, made_
  std::vector<Step> steps_;
  std::vector<std::shared_ptr<ScriptedProtocol>> made_;
  std::vector<std::pair<std::int64_t, std::string>> scheduled_;  // each retry wait (ms) and its cause
  bool retry_lost_ = false;
  // Left empty, the waits are expected to be exactly those of the schedule; a test that sets it
  // gets them spread.
  std::function<double()> random_;
  std::unique_ptr<VPNService> service_;
  std::shared_ptr<SubscriberChannel> events_;
  std::thread agent_reader_;
};

TEST_F(ServiceTest, StatusBeforeAnyRequestIsNone) {
  StartService({Fails()});
  EXPECT_EQ(service_->Status(), core::ConnectionStatusNone);
}

TEST_F(ServiceTest, RetriesUpToTheLimitWithGrowingDelays) {
  struct Case {
    std::int64_t max_retries;
    std::vector<std::int64_t> delays;
  };
  // The waits lie between attempts, so there is one fewer than attempts: a limit of 3 gives dial,
  // 2 s, dial, 4 s, dial. Each wait doubles the one before.
  const Case cases[] = {{1, {}}, {3, {2, 4}}, {5, {2, 4, 8, 16}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.max_retries);
    log_ = std::make_shared<LogCapture>();
    log::SetOutput(log_);
    clock_ = std::make_shared<FakeClock>();
    made_.clear();
    exhausted_ = 0;
    core::Settings.MaxRetries = c.max_retries;
    StartService({Fails()});
    ASSERT_FALSE(Connect());
    ASSERT_TRUE(log_->WaitFor("msg=\"exceeded maximum number of connection attempts\"")) << log_->Text();
    service_.reset();  // joins the loop, which reports the end of the attempts before it waits again
    EXPECT_EQ(exhausted_, 1);
    EXPECT_EQ(Made(), c.max_retries);
    EXPECT_EQ(clock_->Delays(), c.delays);
    EXPECT_EQ(log_->Count("msg=\"connect error: refused\""), c.max_retries);
    EXPECT_EQ(log_->Count("msg=\"error reconnecting: refused\""), c.max_retries);
    EXPECT_EQ(log_->Count("msg=\"waiting 2 seconds...\""), c.max_retries > 1 ? 1 : 0);
    // No tunnel ever opened, so there is nothing to clean up.
    EXPECT_EQ(routes_removed_, 0);
    service_.reset();
    StopAgentReader();
  }
}

TEST_F(ServiceTest, UnlimitedRetriesKeepGoingWithDelaysCappedAt256Seconds) {
  std::vector<Step> steps(13, Fails());
  steps.push_back(RunsUntilDisconnect());
  StartService(steps);
  ASSERT_FALSE(Connect());
  // Thirteen failed dials give a single Reasserting; it is not repeated for later failures of the
  // same outage.
  EXPECT_EQ(Next(3), (std::vector{VPNStatus::Reasserting, VPNStatus::Connecting, VPNStatus::Connected}));
  EXPECT_EQ(Made(), 14);
  // Thirteen waits for thirteen failures. Doubling from 2 reaches 256 at the eighth, and the
  // remaining five stay there.
  EXPECT_EQ(clock_->Delays(), (std::vector<std::int64_t>{2, 4, 8, 16, 32, 64, 128, 256, 256, 256, 256, 256, 256}));
  EXPECT_EQ(log_->Count("exceeded"), 0);
  EXPECT_EQ(exhausted_, 0);

  service_->Disconnect(false);
  EXPECT_EQ(Next(3), (std::vector{VPNStatus::Disconnecting, VPNStatus::Disconnected, VPNStatus::Shutdown}));
  EXPECT_FALSE(Client(13)->Forced());
}

TEST_F(ServiceTest, ConnectedResetsAttemptCountAndDelay) {
  core::Settings.MaxRetries = 3;
  StartService({Fails(), Fails(), Step{Error(), ClosedByServer(), false, {}, {}}, Fails(), Fails(), Fails()});
  ASSERT_FALSE(Connect());
  ASSERT_TRUE(log_->WaitFor("msg=\"exceeded maximum number of connection attempts\""));
  // Two failures wait 2 and 4 s, then the third client connects, which clears both count and
  // delay. The server closes it, the redial follows without a wait, and three more failures use up
  // a fresh budget of 3 with waits of 2 and 4 s. Without the reset the limit would already be
  // reached.
  EXPECT_EQ(clock_->Delays(), (std::vector<std::int64_t>{2, 4, 2, 4}));
  EXPECT_EQ(Made(), 6);
  EXPECT_EQ(Next(6), (std::vector{VPNStatus::Reasserting, VPNStatus::Connecting, VPNStatus::Connected,
                                  VPNStatus::Reasserting, VPNStatus::Shutdown, VPNStatus::Disconnected}));
  EXPECT_EQ(routes_removed_, 1);
}

TEST_F(ServiceTest, ReopensATunnelTheServerClosedAndReportsItAsReasserting) {
  StartService({Step{Error(), ClosedByServer(), false, {}, {}}, RunsUntilDisconnect()});
  ASSERT_FALSE(Connect());
  // The client's own Disconnected arrives as Reasserting, while its Shutdown is passed on
  // unchanged.
  EXPECT_EQ(Next(6), (std::vector{VPNStatus::Connecting, VPNStatus::Connected, VPNStatus::Reasserting,
                                  VPNStatus::Shutdown, VPNStatus::Connecting, VPNStatus::Connected}));
  EXPECT_TRUE(clock_->Delays().empty());
  EXPECT_EQ(service_->Status(), core::ConnectionStatusActive);
  EXPECT_TRUE(Connect().Is(core::ErrInvalidStatus));
  EXPECT_TRUE(service_->ConnectProfile(profile::VPNProfile{}).Is(core::ErrInvalidStatus));
  // The two refused requests above leave no such line, so a refusal happens before a request is
  // taken up.
  EXPECT_EQ(log_->Count("new connect request"), 1);

  service_->Reload();  // the user's disconnect: Disconnected stays Disconnected
  EXPECT_EQ(Next(3), (std::vector{VPNStatus::Disconnecting, VPNStatus::Disconnected, VPNStatus::Shutdown}));
  EXPECT_TRUE(Client(1)->Forced());
  // Waited for rather than compared, since the routes may be removed after the last event has been
  // delivered. The status and the disposal count are checked after it for the same reason.
  ASSERT_TRUE(routes_removed_.WaitAtLeast(2));
  EXPECT_EQ(service_->Status(), core::ConnectionStatusNone);
  EXPECT_EQ(disposed_, 2);
  EXPECT_EQ(Made(), 2);
}

// Without a retry limit set, the Error status alone must stop the redialling. A failed login and
// any other error differ just in the log line.
TEST_F(ServiceTest, AnErrorStatusEndsRetrying) {
  struct Case {
    Error error;
    const char* line;
  };
  const Case cases[] = {{core::ErrAuthFail, "msg=\"authentication failed\""},
                        {Error::New("connection lost"), "msg=\"fatal error: connection lost\""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    log_ = std::make_shared<LogCapture>();
    log::SetOutput(log_);
    made_.clear();
    StartService({Step{Error(), {Ev(VPNStatus::Error, c.error), Ev(VPNStatus::Shutdown)}, false, {}, {}}});
    ASSERT_FALSE(Connect());
    EXPECT_EQ(Next(1), std::vector{VPNStatus::Connecting});
    auto error_event = events_->RecvFor(kWait);
    ASSERT_TRUE(error_event);
    EXPECT_EQ(error_event->Status, VPNStatus::Error);
    EXPECT_TRUE(error_event->Error.Is(c.error));
    EXPECT_EQ(Next(1), std::vector{VPNStatus::Shutdown});
    EXPECT_TRUE(log_->WaitFor(c.line));
    // Once the loop is back waiting for requests it notices Stop; by then it made no new attempt.
    service_->Stop(Error());
    ASSERT_TRUE(log_->WaitFor("msg=\"client should exit now\""));
    EXPECT_EQ(Made(), 1);
    service_.reset();
    StopAgentReader();
  }
}

TEST_F(ServiceTest, UnknownProtocolFailsEveryAttemptWithoutAClient) {
  core::Settings.MaxRetries = 2;
  StartService({Fails()});
  ASSERT_FALSE(Connect("ikev2"));
  ASSERT_TRUE(log_->WaitFor("exceeded maximum number of connection attempts"));
  // Once per attempt, so an unknown protocol uses up the budget like a refused dial, but the
  // connect error line is absent as no client was there to fail.
  EXPECT_EQ(log_->Count("msg=\"error reconnecting: unsupported protocol\""), 2);
  EXPECT_EQ(log_->Count("connect error"), 0);
  EXPECT_EQ(Made(), 0);
  EXPECT_EQ(service_->Status(), core::ConnectionStatusNone);
}

TEST_F(ServiceTest, DisconnectDuringARetryWaitEndsItAndFreesTheService) {
  clock_->Hold();
  StartService({Fails(), RunsUntilDisconnect()});
  ASSERT_FALSE(Connect());
  // Makes sure the loop is inside the retry wait; before that the disconnect would test a
  // different moment.
  ASSERT_TRUE(clock_->WaitForSleeps(1));
  // The failed client is still held while the loop waits to retry.
  EXPECT_EQ(service_->Status(), core::ConnectionStatusIdle);
  EXPECT_TRUE(Connect().Is(core::ErrInvalidStatus));

  EXPECT_EQ(Next(1), std::vector{VPNStatus::Reasserting});
  service_->Disconnect(false);  // wakes the wait; the attempts end and the idle client goes
  // Disconnected is the last word to the front ends, so by then the client must be gone; the
  // status is read right after it without waiting.
  EXPECT_EQ(Next(1), std::vector{VPNStatus::Disconnected});
  EXPECT_EQ(service_->Status(), core::ConnectionStatusNone);
  EXPECT_EQ(Made(), 1);
  EXPECT_EQ(disposed_, 1);
  ASSERT_FALSE(Connect());  // a later request is accepted
  EXPECT_EQ(Next(2), (std::vector{VPNStatus::Connecting, VPNStatus::Connected}));
  EXPECT_EQ(Made(), 2);
}

TEST_F(ServiceTest, AcceptsANewRequestAfterTheAttemptLimit) {
  core::Settings.MaxRetries = 1;
  StartService({Fails(), RunsUntilDisconnect()});
  ASSERT_FALSE(Connect());
  EXPECT_EQ(Next(1), std::vector{VPNStatus::Disconnected});  // sent once the attempts are given up
  EXPECT_TRUE(log_->Count("exceeded maximum number of connection attempts"));
  EXPECT_EQ(service_->Status(), core::ConnectionStatusNone);
  ASSERT_FALSE(Connect());
  EXPECT_EQ(Next(2), (std::vector{VPNStatus::Connecting, VPNStatus::Connected}));
}

TEST_F(ServiceTest, ADisconnectDuringTheDialIsNotUndone) {
  // Disconnects from inside the dial, after the client has become active. The script has no
  // Connected, and with no retry limit a service that forgot the disconnect would dial again.
  Step step{Error(), {}, true, ClosedByUser(), [this] { service_->Disconnect(false); }};
  StartService({step});
  ASSERT_FALSE(Connect());
  EXPECT_EQ(Next(4), (std::vector{VPNStatus::Connecting, VPNStatus::Disconnecting, VPNStatus::Disconnected,
                                  VPNStatus::Shutdown}));
  service_->Stop(Error());
  ASSERT_TRUE(log_->WaitFor("msg=\"client should exit now\""));
  EXPECT_EQ(Made(), 1);
}

TEST_F(ServiceTest, AFullSubscriberLosesEventsAloneWithAWarning) {
  StartService({Step{Error(), ClosedByServer(), false, {}, {}}, RunsUntilDisconnect()});
  auto slow = service_->OpenPollChan("slow");
  // Ten events fill the channel to its capacity. The six statuses of the course then find no room:
  // one warning each, and the size stays at 10.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(slow->TrySend(Ev(VPNStatus::Invalid)));
  ASSERT_FALSE(Connect());
  EXPECT_EQ(Next(6).size(), 6u);
  EXPECT_EQ(log_->Count("msg=\"poll subscriber slow is blocking\""), 6);
  EXPECT_EQ(log_->Count("poll subscriber test is blocking"), 0);
  EXPECT_EQ(slow->Size(), 10u);

  service_->ClosePollChan("slow");
  service_->Disconnect(false);
  EXPECT_EQ(Next(3).size(), 3u);
  // The three statuses of the disconnect add no warning, since the closed subscriber is no longer
  // served.
  EXPECT_EQ(log_->Count("is blocking"), 6);
  EXPECT_NE(log_->Text().find("msg=\"[closed poll channel:  slow]\""), std::string::npos);
}

TEST_F(ServiceTest, StopDisconnectsHandsOverTheStopRecordAndWarnsTheSecondTime) {
  StartService({RunsUntilDisconnect()});
  ASSERT_FALSE(Connect());
  EXPECT_EQ(Next(2), (std::vector{VPNStatus::Connecting, VPNStatus::Connected}));
  service_->Stop(Error());  // returns once the agent queue's reader took the stop record
  EXPECT_TRUE(stop_records_.WaitAtLeast(1));
  EXPECT_EQ(Next(3), (std::vector{VPNStatus::Disconnecting, VPNStatus::Disconnected, VPNStatus::Shutdown}));
  service_->Stop(Error());
  ASSERT_TRUE(log_->WaitFor("msg=\"client should exit now\""));
  EXPECT_TRUE(log_->WaitFor("msg=\"already stopping\"", 2));
  EXPECT_EQ(log_->Count("service stop requested"), 1);
  // The second Stop must not hand over another record; it is told apart by its log line.
  EXPECT_EQ(stop_records_, 1);
  EXPECT_EQ(Connect().Message(), "service stopped");
}

TEST_F(ServiceTest, EmitIgnoresDuplicatesAndDropsAnIdleClient) {
  core::Settings.MaxRetries = 2;
  clock_->Hold();
  StartService({Fails()});
  ASSERT_FALSE(Connect());
  ASSERT_TRUE(clock_->WaitForSleeps(1));
  auto e = std::make_shared<core::VPNEvent>();
  e->Type = "status";
  service_->Emit(e);
  // The failed client is idle in its held retry wait, and the emitted event makes the service let
  // go of it.
  EXPECT_EQ(service_->Status(), core::ConnectionStatusNone);
  service_->Emit(e);
  EXPECT_EQ(log_->Count("ignoring duplicate event VPNEvent[Time=1700000000 Type=status"), 1);
  // Wakes the held sleep; otherwise the end of the test would have to wait until kWait runs out.
  service_->Disconnect(false);
}

// What the subscribers see of whole requests, and how often the service dials: the front ends
// always learn whether a reconnect follows, and that the service has stopped trying.
TEST_F(ServiceTest, TheEventsTellTheFrontEndsWhatFollows) {
  const Step closed_before_open{Error(), {Ev(VPNStatus::Shutdown)}, false, {}, {}};
  const Step lost{Error(),
                  {Ev(VPNStatus::Connected), Ev(VPNStatus::Disconnected), Ev(VPNStatus::Error, Error::New("lost")),
                   Ev(VPNStatus::Shutdown)},
                  false,
                  {},
                  {}};
  struct Case {
    const char* name;
    std::int64_t max_retries;
    std::vector<Step> steps;
    std::vector<VPNStatus> events;
    std::vector<std::int64_t> delays;
    int made;
    bool retry_lost = false;  // the Linux client's setting
  };
  const Step lost_before_open{
      Error(), {Ev(VPNStatus::Error, Error::New("the connection was closed")), Ev(VPNStatus::Shutdown)}, false, {}, {}};
  auto refused_after_connected = [](Error refusal) {
    return Step{Error(),
                {Ev(VPNStatus::Connected), Ev(VPNStatus::Disconnected), Ev(VPNStatus::Error, refusal),
                 Ev(VPNStatus::Shutdown)},
                false,
                {},
                {}};
  };
  // A Disconnected that follows Connected is expected in one of two forms, depending on the Error
  // after it. If the loss is retried, the pair becomes a single Reasserting; if it is a refusal or
  // retrying is off, both are passed on. In the case with failing redials and a limit of 2, the
  // lost tunnel does not count: 2 s, dial, 4 s, dial, then Disconnected, which makes three
  // clients.
  const std::vector<Case> cases = {
      // A server that closes before its open result is redialled on the retry schedule.
      {"closed before the open result",
       3,
       {closed_before_open},
       {VPNStatus::Connecting, VPNStatus::Shutdown, VPNStatus::Reasserting, VPNStatus::Connecting, VPNStatus::Shutdown,
        VPNStatus::Reasserting, VPNStatus::Connecting, VPNStatus::Shutdown, VPNStatus::Disconnected},
       {2, 4},
       3},
      // A lost connection ends with an Error: no "reconnecting" before it, and no retry.
      {"lost after connected",
       0,
       {lost},
       {VPNStatus::Connecting, VPNStatus::Connected, VPNStatus::Disconnected, VPNStatus::Error, VPNStatus::Shutdown},
       {},
       1},
      // Dials that fail say once that a retry follows, then that the service gave up.
      {"dial fails up to the limit", 2, {Fails()}, {VPNStatus::Reasserting, VPNStatus::Disconnected}, {2}, 2},
      // Retrying lost connections: the loss says a reconnect follows (no Error), then the
      // redials get a fresh budget on the schedule from its first delay.
      {"lost after connected, then the dials fail",
       2,
       {lost, Fails()},
       {VPNStatus::Connecting, VPNStatus::Connected, VPNStatus::Reasserting, VPNStatus::Shutdown,
        VPNStatus::Disconnected},
       {2, 4},
       3,
       true},
      // Once a tunnel of the request was up, a stream that ends before the open result is a
      // loss too, and counts as an attempt.
      {"lost again before the open result",
       2,
       {lost, lost_before_open},
       {VPNStatus::Connecting, VPNStatus::Connected, VPNStatus::Reasserting, VPNStatus::Shutdown,
        VPNStatus::Connecting, VPNStatus::Reasserting, VPNStatus::Shutdown, VPNStatus::Connecting,
        VPNStatus::Reasserting, VPNStatus::Shutdown, VPNStatus::Disconnected},
       {2, 4},
       3,
       true},
      // Before the request's first Connected an Error is a set-up that failed: it ends.
      {"error before the first connected",
       0,
       {lost_before_open},
       {VPNStatus::Connecting, VPNStatus::Error, VPNStatus::Shutdown},
       {},
       1,
       true},
      // Refusals end the request whenever they come.
      {"login refused after a reconnect",
       0,
       {refused_after_connected(core::ErrAuthFail)},
       {VPNStatus::Connecting, VPNStatus::Connected, VPNStatus::Disconnected, VPNStatus::Error, VPNStatus::Shutdown},
       {},
       1,
       true},
      {"tunnel refused after a reconnect",
       0,
       {refused_after_connected(errors::NewVPNError(core::kErrTypeOpenRefused, "too many tunnels"))},
       {VPNStatus::Connecting, VPNStatus::Connected, VPNStatus::Disconnected, VPNStatus::Error, VPNStatus::Shutdown},
       {},
       1,
       true},
      {"certificate refused by the server's alert after a reconnect",
       0,
       {refused_after_connected(
           errors::NewVPNError(core::kErrTypeCertificateRefused, "tls: read: sslv3 alert certificate revoked"))},
       {VPNStatus::Connecting, VPNStatus::Connected, VPNStatus::Disconnected, VPNStatus::Error, VPNStatus::Shutdown},
       {},
       1,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Delays are compared as a whole list, so the waits of the case before must not be in it.
    clock_ = std::make_shared<FakeClock>();
    made_.clear();
    core::Settings.MaxRetries = c.max_retries;
    retry_lost_ = c.retry_lost;
    StartService(c.steps);
    ASSERT_FALSE(Connect());
    EXPECT_EQ(Next(c.events.size()), c.events);
    EXPECT_EQ(clock_->Delays(), c.delays);
    EXPECT_EQ(Made(), c.made);
    EXPECT_EQ(service_->Status(), core::ConnectionStatusNone);
    EXPECT_EQ(events_->TryRecv(), std::nullopt);  // nothing after the last word
    service_.reset();
    StopAgentReader();
  }
}

// The host firewall as the service drives it: what it was asked, in order.
class RecordingFirewall final : public firewall::Backend {
 public:
  Error Apply(const core::TunnelFacts& facts) override {
    std::lock_guard lock(mutex_);
    // Noted before the result is given, so a refused Apply appears in the steps too.
    steps_.push_back("apply " + facts.Interface + " " + text::V(facts.DNSServers));
    return error_;
  }
  void Remove() override {
    std::lock_guard lock(mutex_);
    steps_.push_back("remove");
  }
  void Refuse(Error error) {
    std::lock_guard lock(mutex_);
    error_ = std::move(error);
  }
  std::vector<std::string> Steps() {
    std::lock_guard lock(mutex_);
    return steps_;
  }

 private:
  std::mutex mutex_;  // guards the fields below
  Error error_;
  std::vector<std::string> steps_;
};

// Leak protection comes on before the front ends hear Connected, stays through every reconnect
// and retry wait, and goes before they hear that the service stopped trying.
TEST_F(ServiceTest, LeakProtectionLastsAsLongAsTheServiceKeepsTrying) {
  const std::string apply = "apply tun0 [198.18.5.53]";
  struct Case {
    const char* name;
    std::int64_t max_retries;
    std::vector<Step> steps;
    std::vector<VPNStatus> course;  // what the front ends hear
    // What the test does once the course was heard. With kNothing the service has stopped by
    // itself, so the removal must already be recorded at that point.
    enum { kNothing, kDisconnect, kServiceGoes } end;  // after the course
    std::vector<std::string> firewall;
  };
  const Case cases[] = {
      {"the user disconnects after a reopen and a retry wait",
       0,
       {Step{Error(), ClosedByServer(), false, {}, {}}, Fails(), RunsUntilDisconnect()},
       {VPNStatus::Connecting, VPNStatus::Connected, VPNStatus::Reasserting, VPNStatus::Shutdown, VPNStatus::Connecting,
        VPNStatus::Connected},
       Case::kDisconnect,
       {apply, apply, "remove"}},
      {"the attempt limit",
       2,
       {Step{Error(), ClosedByServer(), false, {}, {}}, Fails()},
       {VPNStatus::Connecting, VPNStatus::Connected, VPNStatus::Reasserting, VPNStatus::Shutdown,
        VPNStatus::Disconnected},
       Case::kNothing,
       {apply, "remove"}},
      {"an error ends the tunnel",
       0,
       {Step{Error(), {Ev(VPNStatus::Connected), Ev(VPNStatus::Error, Error::New("connection lost")),
                       Ev(VPNStatus::Shutdown)}, false, {}, {}}},
       {VPNStatus::Connecting, VPNStatus::Connected, VPNStatus::Error},
       Case::kNothing,
       {apply, "remove"}},
      {"the service goes while connected",
       0,
       {RunsUntilDisconnect()},
       {VPNStatus::Connecting, VPNStatus::Connected},
       Case::kServiceGoes,
       {apply, "remove"}},
  };
  // Steps are compared without waiting, straight after the last status, so a removal that came
  // later than that status would fail the case. In the first case apply appears twice with no
  // remove between: the reopened tunnel renews the protection without a gap.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto recorder = std::make_shared<RecordingFirewall>();
    // The backend is process-wide. The previous one is put back after the service is gone, so the
    // service's last calls still reach the recorder.
    auto previous = firewall::SetBackend(recorder);
    core::Settings.MaxRetries = c.max_retries;
    made_.clear();
    StartService(c.steps);
    ASSERT_FALSE(Connect());
    EXPECT_EQ(Next(c.course.size()), c.course);
    if (c.end == Case::kDisconnect) {
      service_->Disconnect(false);
      EXPECT_EQ(Next(3), (std::vector{VPNStatus::Disconnecting, VPNStatus::Disconnected, VPNStatus::Shutdown}));
    } else if (c.end == Case::kServiceGoes) {
      service_.reset();
    }
    // The last status the front ends heard came after the firewall was told.
    EXPECT_EQ(recorder->Steps(), c.firewall);
    service_.reset();
    StopAgentReader();
    EXPECT_EQ(recorder->Steps(), c.firewall);  // the service's end has nothing left to remove
    firewall::SetBackend(previous);
  }
}

// A firewall that cannot be set up ends the tunnel with its error, and nothing is retried.
TEST_F(ServiceTest, LeakProtectionThatCannotBeSetUpEndsTheTunnel) {
  auto recorder = std::make_shared<RecordingFirewall>();
  auto previous = firewall::SetBackend(recorder);
  recorder->Refuse(Error::New("FwpmEngineOpen0: error 0x00000005"));
  StartService({RunsUntilDisconnect()});
  ASSERT_FALSE(Connect());
  EXPECT_EQ(Next(1), std::vector{VPNStatus::Connecting});
  auto error_event = events_->RecvFor(kWait);
  ASSERT_TRUE(error_event);
  EXPECT_EQ(error_event->Status, VPNStatus::Error);
  EXPECT_EQ(error_event->Error.Message(), "leak protection could not be set up: FwpmEngineOpen0: error 0x00000005");
  EXPECT_TRUE(log_->WaitFor(
      "msg=\"fatal error: leak protection could not be set up: FwpmEngineOpen0: error 0x00000005\""));
  EXPECT_EQ(Next(1), std::vector{VPNStatus::Shutdown});
  // A failed set-up is followed by a removal, so rules that were partly put in place do not stay
  // behind.
  EXPECT_EQ(recorder->Steps(), (std::vector<std::string>{"apply tun0 [198.18.5.53]", "remove"}));
  service_->Stop(Error());
  ASSERT_TRUE(log_->WaitFor("msg=\"client should exit now\""));
  EXPECT_EQ(Made(), 1);
  firewall::SetBackend(previous);
}

// The cause of a loss reaches the front ends with the Reasserting event and the scheduled
// wait; each wait is the schedule's delay spread by the random source, and the log gives the
// real wait.
TEST_F(ServiceTest, RetryWaitsAreSpreadAndTellTheirCause) {
  const Step lost{Error(),
                  {Ev(VPNStatus::Connected), Ev(VPNStatus::Disconnected),
                   Ev(VPNStatus::Error, Error::New("connection timed out")), Ev(VPNStatus::Shutdown)},
                  false,
                  {},
                  {}};
  core::Settings.MaxRetries = 3;
  retry_lost_ = true;
  // One value for each of the three waits; a fourth call would read an empty queue. The queue is
  // shared because the function object is copied into the options, and the copies must draw from
  // the same sequence.
  auto units = std::make_shared<std::deque<double>>(std::deque<double>{0.0, 0.5, 0.999});
  random_ = [units] {
    double u = units->front();
    units->pop_front();
    return u;
  };
  StartService({lost, Fails()});
  ASSERT_FALSE(Connect());
  EXPECT_EQ(Next(2), (std::vector{VPNStatus::Connecting, VPNStatus::Connected}));
  auto reasserting = events_->RecvFor(kWait);
  ASSERT_TRUE(reasserting);
  EXPECT_EQ(reasserting->Status, VPNStatus::Reasserting);
  EXPECT_EQ(reasserting->Error.Message(), "connection timed out");
  ASSERT_TRUE(exhausted_.WaitAtLeast(1));
  // Ends the loop before scheduled_ is read, as the test reads it without the lock.
  service_.reset();
  // A wait is the delay times 0.75 plus half the random value: 2000 ms at 0.0 gives 1500, 4000 at
  // 0.5 stays 4000, and 8000 at 0.999 is 8000 times 1.2495, or 9996. The spread does not feed back
  // into the doubling.
  EXPECT_EQ(clock_->DelaysMs(), (std::vector<std::int64_t>{1500, 4000, 9996}));
  EXPECT_EQ(scheduled_, (std::vector<std::pair<std::int64_t, std::string>>{
                            {1500, "connection timed out"}, {4000, "refused"}, {9996, "refused"}}));
  for (const char* line : {"msg=\"connection lost: connection timed out\"", "msg=\"waiting 1.5 seconds...\"",
                           "msg=\"waiting 4 seconds...\"", "msg=\"waiting 9.996 seconds...\""}) {
    EXPECT_EQ(log_->Count(line), 1) << line << "\n" << log_->Text();
  }
  EXPECT_EQ(log_->Count("fatal error"), 0);
}

TEST(SpreadDelay, StaysWithinAQuarterOfTheDelay) {
  using std::chrono::milliseconds;
  struct Case {
    double unit;
    milliseconds want;
  };
  // For 256 s the range is 192 to 320 s, and 0.99 gives 256000 times 1.245, or 318720 ms. Values
  // outside 0 to 1 are brought to the nearer end, and a NaN counts as 0.
  const Case cases[] = {{0.0, milliseconds(192000)}, {0.5, milliseconds(256000)}, {0.99, milliseconds(318720)},
                        {1.0, milliseconds(320000)}, {-3.0, milliseconds(192000)}, {7.0, milliseconds(320000)},
                        {std::numeric_limits<double>::quiet_NaN(), milliseconds(192000)}};
  for (const auto& c : cases) EXPECT_EQ(SpreadDelay(std::chrono::seconds(256), c.unit), c.want) << c.unit;
}

TEST(ConnectRequest, TextFormsNeverHoldSecrets) {
  VPNConnectRequest by_records;
  by_records.Server = std::make_shared<core::VPNServer>(core::VPNServer{"", "198.18.0.1", 443, "tcp", "simpletunnelext"});
  auto credential = std::make_shared<core::VPNCredential>();
  credential->Username = "alice";
  credential->Password = "hunter2";
  by_records.Credential = credential;
  // The whole text is compared, so a password turning up anywhere in it fails the test, as it
  // would in the profile form below.
  EXPECT_EQ(by_records.String(), "[VPNConnectRequest server=198.18.0.1 username=alice]");
  EXPECT_FALSE(by_records.IsValid());
  EXPECT_FALSE(by_records.JSON());

  VPNConnectRequest by_profile;
  auto p = std::make_shared<profile::VPNProfile>();
  p->Server = "198.18.0.1";
  p->Username = "alice";
  p->Password = "hunter2";
  by_profile.Profile = p;
  EXPECT_EQ(by_profile.String(), "[VPNConnectRequest profile=[VPNProfile server=198.18.0.1 username=alice clientCN=<nil>]]");
  EXPECT_TRUE(by_profile.JSON());
}

TEST(TaskDump, ReplacesTabsAndCutsAtOneMebibyte) {
  // A tab becomes eight spaces.
  EXPECT_EQ(FormatTaskDump("a\tb"), "a        b");
  // The input is five characters over the limit of 1048576, and exactly those five are cut.
  EXPECT_EQ(FormatTaskDump(std::string((1 << 20) + 5, 'x')).size(), std::size_t{1} << 20);
}

}  // namespace
}  // namespace vexlo::service
