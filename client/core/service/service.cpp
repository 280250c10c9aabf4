// VPNService: the service loop with its retries, the status broadcast and the callers' side.
#include "client/core/service/service.h"

#include <condition_variable>
#include <cstdio>
#include <exception>
#include <limits>
#include <optional>

#include "client/core/regions/regions.h"
#include "client/core/settings.h"
#include "common/cryptoutil/wipe.h"
#include "common/errors/vpn_error.h"
#include "common/log/log.h"
#include "common/net/routingtable/routing_table.h"
#include "common/os/stack_trace.h"

namespace vexlo::service {
namespace {

constexpr std::chrono::seconds kFirstDelay{2};
constexpr std::chrono::seconds kLastDoubledDelay{128};  // doubled once more, to 256 s, then kept
constexpr std::size_t kSubscriberCapacity = 10;
constexpr std::size_t kMaxTaskDump = 1 << 20;

class RealClock final : public Clock {
 public:
  std::int64_t NowUnix() override {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  }
  void Sleep(std::chrono::milliseconds delay, const sync::StopToken& wake) override {
    std::mutex mutex;
    std::condition_variable woken;
    sync::StopWaker waker(wake, [&] {
      std::lock_guard lock(mutex);
      woken.notify_all();
    });
    std::unique_lock lock(mutex);
    woken.wait_for(lock, delay, [&] { return wake.StopRequested(); });
  }
};

// The server record as a log field: its fields in order, like a plain record is printed.
std::string ServerText(const core::VPNServer& s) {
  return "{" + s.RegionId + " " + s.Host + " " + std::to_string(s.Port) + " " + s.PortType + " " + s.Protocol + "}";
}

// A wait as the log shows it: whole seconds as "2", others to the millisecond ("2.375").
std::string SecondsText(std::chrono::milliseconds wait) {
  const std::int64_t ms = wait.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000);
  std::string fraction = std::to_string(1000 + ms % 1000).substr(1);
  while (fraction.back() == '0') fraction.pop_back();
  return std::to_string(ms / 1000) + "." + fraction;
}

}  // namespace

std::chrono::milliseconds SpreadDelay(std::chrono::seconds delay, double unit) {
  if (!(unit >= 0.0)) unit = 0.0;  // NaN too
  if (unit > 1.0) unit = 1.0;
  const double ms = static_cast<double>(std::chrono::milliseconds(delay).count()) * (0.75 + 0.5 * unit);
  return std::chrono::milliseconds(static_cast<std::int64_t>(ms + 0.5));
}

std::shared_ptr<Clock> SystemClock() { return std::make_shared<RealClock>(); }

std::string FormatTaskDump(std::string dump) {
  if (dump.size() > kMaxTaskDump) dump.resize(kMaxTaskDump);
  std::string out;
  out.reserve(dump.size());
  for (char c : dump) {
    if (c == '\t') {
      out.append(8, ' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

VPNService::VPNService(ServiceOptions options)
    : factory_(std::move(options.protocols)),
      clock_(options.clock ? std::move(options.clock) : SystemClock()),
      remove_routes_(options.removeRoutes ? std::move(options.removeRoutes) : [] { return routingtable::RemoveAll(); }),
      attempts_exhausted_(std::move(options.attemptsExhausted)),
      retry_lost_(options.retryLostConnections),
      random_(std::move(options.random)),
      retry_scheduled_(std::move(options.retryScheduled)),
      eventChan(std::make_shared<core::StatusChannel>(1)),
      startChan(std::make_shared<StartChannel>(0)) {}

VPNService::~VPNService() {
  // Like Stop, without the hand-over to the agent queue, then unblock the loop wherever it
  // waits: the start queue, a retry wait, or the events of a tunnel.
  stopping = true;
  assertion = false;
  startChan->Close();
  WakeSleeper();
  if (auto protocol = HeldProtocol()) protocol->Disconnect(false);
  eventChan->Close();
  if (loop_.joinable()) loop_.join();
  if (firewall_) firewall_->Disable();
  refresh_.reset();
}

Error VPNService::Start(std::shared_ptr<AgentChannel> agent_channel) {
  if (started_.exchange(true)) return Error();  // started once
  if (core::Settings.Managed) {
    refresh_ = std::make_unique<regions::ServerListRefresh>(regions::ServerListURL());
    refresh_->Start();
  }
  agentChan = std::move(agent_channel);
  firewall_ = std::make_unique<firewall::Firewall>();
  loop_ = std::jthread([this] { Loop(); });
  return Error();
}

Error VPNService::HandOver(VPNConnectRequest request) {
  if (!started_) return Error::New("service not started");
  // The start queue is a hand-over: this returns once the service loop has taken the request.
  if (!startChan->Send(std::move(request))) return Error::New("service stopped");
  return Error();
}

Error VPNService::Connect(const core::VPNServer& server, const core::VPNCredential& credential,
                          const core::VPNConfiguration& configuration) {
  if (HeldProtocol()) return core::ErrInvalidStatus;
  log::InfoWithFields("new connect request", {{"server", ServerText(server)}, {"username", credential.Username}});
  VPNConnectRequest request;
  request.Server = std::make_shared<const core::VPNServer>(server);
  request.Credential = std::make_shared<const core::VPNCredential>(credential);
  request.Configuration = std::make_shared<const core::VPNConfiguration>(configuration);
  return HandOver(std::move(request));
}

Error VPNService::ConnectProfile(const profile::VPNProfile& profile) {
  if (HeldProtocol()) return core::ErrInvalidStatus;
  log::InfoWithFields("new connect request via profile", {{"server", profile.Server}, {"username", profile.Username}});
  VPNConnectRequest request;
  request.Profile = std::make_shared<const profile::VPNProfile>(profile);
  return HandOver(std::move(request));
}

void VPNService::Disconnect(bool force) {
  assertion = false;
  WakeSleeper();
  if (auto protocol = HeldProtocol()) protocol->Disconnect(force);
}

void VPNService::Reload() { Disconnect(true); }

core::VPNConnectionStatus VPNService::Status() {
  auto protocol = HeldProtocol();
  return protocol ? protocol->Status() : core::ConnectionStatusNone;
}

void VPNService::Stop(const Error& /*err*/) {
  if (stopping.exchange(true)) {
    log::Warn("already stopping");
    return;
  }
  log::Info("service stop requested");
  assertion = false;
  startChan->Close();
  // Reaches a client that is still dialling too: the dial ends and nothing comes up.
  Disconnect(false);
  if (agentChan) {
    auto stop = std::make_shared<core::AgentEvent>();
    stop->Stop = true;
    agentChan->Send(std::move(stop));
  }
}

std::shared_ptr<SubscriberChannel> VPNService::OpenPollChan(std::string_view name) {
  auto channel = std::make_shared<SubscriberChannel>(kSubscriberCapacity);
  {
    std::lock_guard lock(pollMutex);
    pollChannels[std::string(name)] = channel;
  }
  log::Debug("opened poll channel: ", name);
  return channel;
}

void VPNService::ClosePollChan(std::string_view name) {
  std::lock_guard lock(pollMutex);
  if (auto it = pollChannels.find(name); it != pollChannels.end()) pollChannels.erase(it);
  log::Debug("closed poll channel: ", name);
}

void VPNService::Emit(std::shared_ptr<const core::VPNEvent> event) {
  if (!event) return;
  auto accepted = std::make_shared<core::VPNEvent>(*event);
  if (accepted->Time == 0) accepted->Time = clock_->NowUnix();
  {
    std::lock_guard lock(last_event_mutex_);
    if (lastEvent && lastEvent->Type == accepted->Type && lastEvent->Status == accepted->Status &&
        lastEvent->Error.Is(accepted->Error)) {
      log::Debug("ignoring duplicate event", *accepted);
      return;
    }
    lastEvent = accepted;
  }
  DisposeProtocol(/*only_if_idle=*/true);
}

Error VPNService::TunnelReady(const core::TunnelFacts& facts) {
  // Made by Start, before any protocol client exists.
  return firewall_ ? firewall_->Enable(facts) : Error();
}

void VPNService::broadcast(const event::VPNStatusEvent& event) {
  std::lock_guard lock(pollMutex);
  for (const auto& [name, channel] : pollChannels) {
    log::Debug(text::Join("sending event to ", name, ": ", event));
    if (!channel->TrySend(event)) log::Warn("poll subscriber ", name, " is blocking");
  }
}

void VPNService::Loop() {
  // The crash handler: the only place that catches what the loop did not expect.
  try {
    while (std::optional<VPNConnectRequest> request = startChan->Recv()) Serve(*request);
    log::Info("client should exit now");
    Stop(Error());
  } catch (const std::exception& e) {
    Crash(e.what());
  } catch (...) {
    Crash("unknown exception");
  }
}

void VPNService::Serve(const VPNConnectRequest& request) {
  request_ = request;
  log::Info("starting connection request: ", request_.String());
  assertion = true;
  ConnectRequest = &request_;
  told_ = Told::kNothing;
  had_tunnel_ = false;

  const std::int64_t max_retries = core::Settings.MaxRetries;
  const std::int64_t limit = max_retries > 0 ? max_retries : std::numeric_limits<std::int64_t>::max();
  std::int64_t count = 0;
  std::chrono::seconds delay = kFirstDelay;
  while (assertion && count < limit) {
    const Outcome outcome = Attempt(request_);
    if (outcome.connected) {
      // A tunnel that reached Connected gives the next attempt a fresh budget, and no wait
      // when it ended in order, so a tunnel the server closes is reopened at once whatever the
      // limit. A lost one waits its turn like a failed attempt.
      count = 0;
      delay = kFirstDelay;
      if (!outcome.lost) continue;
    } else {
      ++count;
    }
    if (!assertion) break;
    if (count >= limit) {
      log::Error("exceeded maximum number of connection attempts");
      assertion = false;
      if (attempts_exhausted_) attempts_exhausted_();
      break;
    }
    // Every attempt that ends before Connected waits its turn, however it ended: a server that
    // closes at once must not be redialled in a tight loop.
    if (told_ != Told::kReconnecting) {
      broadcast(event::NewStatus(event::VPNStatus::Reasserting));
      told_ = Told::kReconnecting;
    }
    const std::chrono::milliseconds wait = random_ ? SpreadDelay(delay, random_()) : std::chrono::milliseconds(delay);
    if (retry_scheduled_) retry_scheduled_(wait, outcome.cause);
    log::Info("waiting ", SecondsText(wait), " seconds...");
    SleepUnlessDisconnected(wait);
    if (delay <= kLastDoubledDelay) delay *= 2;
  }
  // A client left from a failed start runs no tunnel; holding it would refuse every later
  // request with ErrInvalidStatus.
  DisposeProtocol(/*only_if_idle=*/true);
  // Nothing more will be tried: traffic may leave outside the tunnel again.
  firewall_->Disable();
  // The front ends learn that nothing more will be tried, unless the last event said so.
  if (told_ != Told::kStopped) broadcast(event::NewStatus(event::VPNStatus::Disconnected));
}

VPNService::Outcome VPNService::Attempt(const VPNConnectRequest& request) {
  if (Error err = startConnection(request)) {
    log::Error("error reconnecting: ", err);
    return Outcome{false, false, err};
  }
  Outcome outcome = RelayEvents();
  if (Error err = remove_routes_()) log::Error("error removing all routes: ", err);
  return outcome;
}

Error VPNService::startConnection(const VPNConnectRequest& request) {
  log::Info("starting new connection");
  core::VPNServer server;
  core::VPNCredential credential;
  core::VPNConfiguration configuration;
  if (request.Profile) {
    // Derived afresh at each attempt, so a fixed profile file is picked up on the next try.
    server = request.Profile->VPNServer();
    credential = request.Profile->VPNCredential();
    configuration = request.Profile->VPNConfiguration();
  } else {
    if (request.Server) server = *request.Server;
    if (request.Credential) credential = *request.Credential;
    if (request.Configuration) configuration = *request.Configuration;
  }
  std::shared_ptr<core::IVPNProtocol> client = factory_ ? factory_(server.Protocol, *this) : nullptr;
  if (!client) return Error::New("unsupported protocol");
  // Held before Connect, so that a Disconnect or Stop during the dial reaches it; one that
  // came just before is seen here.
  SetProtocol(client);
  client->Init();
  if (!assertion) return Error::New("connect request withdrawn");
  // From here a Disconnect or Stop reaches the dial through the protocol held above.
  log::Debug("dialing the server");
  Error err = client->Connect(server, credential, configuration, eventChan);
  // This attempt's copies of the secrets: the open message is written (or never will be). The
  // request keeps its own for the next attempt.
  cryptoutil::Wipe(credential.Password);
  cryptoutil::Wipe(credential.Token);
  cryptoutil::Wipe(credential.SharedSecret);
  if (err) {
    log::Error("connect error: ", err);
    return err;
  }
  // assertion is deliberately not set again here: it is still set unless the user's
  // Disconnect (or Stop) came during the dial, and that wish must survive the dial.
  ConnectRequest = &request;
  return Error();
}

VPNService::Outcome VPNService::RelayEvents() {
  Outcome outcome;
  // A Disconnected is held back until the service knows whether a reconnect follows: an Error
  // after it ends the retries, so it must not be announced as reasserting.
  std::optional<event::VPNStatusEvent> disconnected;
  auto release_disconnected = [&](bool reconnecting) {
    if (!disconnected) return;
    if (reconnecting) {
      log::Debug("connection is reasserting");
      disconnected->Status = event::VPNStatus::Reasserting;
    }
    Tell(*disconnected);
    disconnected.reset();
  };
  while (std::optional<event::VPNStatusEvent> received = eventChan->Recv()) {
    lastStatusEvent = *received;
    event::VPNStatusEvent event = *received;
    log::Info("got vpn protocol event: ", event);
    if (event.Type != event::kEventTypeStatus) {
      broadcast(event);
      continue;
    }
    switch (event.Status) {
      case event::VPNStatus::Disconnected:
        log::Info("disconnected");
        disconnected = event;
        continue;
      case event::VPNStatus::Connected:
        log::Info("connected");
        outcome.connected = true;
        had_tunnel_ = true;
        break;
      case event::VPNStatus::Error: {
        if (retry_lost_ && had_tunnel_ && assertion && !core::IsRefusal(event.Error)) {
          // Lost, not refused: the request goes on. The front ends learn the cause with the
          // news that a reconnect follows, and no Error, which would tell them it is over.
          log::Warn("connection lost: ", event.Error.Message());
          outcome.lost = true;
          outcome.cause = event.Error;
          if (!disconnected) disconnected = event::NewStatus(event::VPNStatus::Disconnected);
          disconnected->Error = event.Error;
          release_disconnected(true);
          continue;
        }
        const auto* typed = event.Error.As<errors::VPNError>();
        if (typed != nullptr && typed->Type == "auth_fail") {
          log::Error("authentication failed");
        } else {
          log::Error("fatal error: ", event.Error.Message());
        }
        assertion = false;
        firewall_->Disable();  // before the front ends hear that nothing more is tried
        release_disconnected(false);
        break;
      }
      case event::VPNStatus::Shutdown:
        log::Debug("shutdown");
        if (!assertion) firewall_->Disable();
        release_disconnected(assertion.load());
        // Dropped before the front ends hear of it: a front end that waits for Shutdown to
        // exit finds the client's tasks already ended.
        DisposeProtocol(/*only_if_idle=*/false);
        Tell(event);
        return outcome;
      default:
        break;
    }
    Tell(event);
  }
  release_disconnected(false);
  return outcome;
}

void VPNService::Tell(const event::VPNStatusEvent& event) {
  switch (event.Status) {
    case event::VPNStatus::Reasserting:
      told_ = Told::kReconnecting;
      break;
    case event::VPNStatus::Disconnected:
    case event::VPNStatus::Error:
      told_ = Told::kStopped;
      break;
    case event::VPNStatus::Shutdown:
      break;  // says nothing about what the service does next
    default:
      told_ = Told::kNothing;
      break;
  }
  broadcast(event);
}

void VPNService::SleepUnlessDisconnected(std::chrono::milliseconds delay) {
  sync::StopToken wake;
  {
    std::lock_guard lock(wake_mutex_);
    if (wake_.StopRequested()) wake_ = sync::StopSource();
    // Checked under the lock that WakeSleeper takes, so a Disconnect cannot slip in between.
    if (!assertion) return;
    wake = wake_.Token();
  }
  clock_->Sleep(delay, wake);
}

void VPNService::WakeSleeper() {
  std::lock_guard lock(wake_mutex_);
  wake_.RequestStop();
}

std::shared_ptr<core::IVPNProtocol> VPNService::HeldProtocol() const {
  std::lock_guard lock(protocol_mutex_);
  return Protocol;
}

void VPNService::SetProtocol(std::shared_ptr<core::IVPNProtocol> protocol) {
  std::lock_guard lock(protocol_mutex_);
  Protocol = std::move(protocol);
}

void VPNService::DisposeProtocol(bool only_if_idle) {
  auto protocol = HeldProtocol();
  if (!protocol) return;
  // Status is asked without our lock held: the client may take locks of its own.
  if (only_if_idle && protocol->Status() != core::ConnectionStatusIdle) return;
  {
    std::lock_guard lock(protocol_mutex_);
    if (Protocol != protocol) return;
    Protocol.reset();
  }
  protocol->Dispose();
}

void VPNService::Crash(std::string_view fault) {
  char address[32];
  std::snprintf(address, sizeof(address), "%p", static_cast<const void*>(startChan.get()));
  log::Info("START CHAN: ", std::string_view(address));
  log::Error{fault};
  std::string stack = os::CaptureStackTrace();
  std::fprintf(stderr, "%s\n", stack.c_str());
  std::fflush(stderr);
  // Other tasks' stacks cannot be walked portably from here; the dump holds this task's.
  std::string dump = FormatTaskDump(std::move(stack));
  std::fprintf(stdout, "\n=== dump of all tasks ===\n\n%s\n", dump.c_str());
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::seconds(1));  // let the output relay reach the log
  std::abort();
}

}  // namespace vexlo::service
