// Server: device, listener and loops set up, and its work on them: admitting, relaying by
// destination, answering open requests, housekeeping and stop, around the decisions of its
// I/O-free parts.
#include "server/server.h"

#include <sys/resource.h>

#include <algorithm>
#include <exception>
#include <system_error>

#include "common/log/log.h"
#include "server/housekeeping.h"
#include "server/user_config.h"
#include "server/users.h"

namespace vexlo::server {

namespace ste = simpletunnelext;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

// How long Stop waits beyond the close messages' bound for the loops to close everything.
constexpr milliseconds kCloseGrace{1000};

// One queue of a multi-queue device, shared by the tunnel (which configures the interface and
// closes it) and the loop that reads it.
class SharedQueue final : public tun::TapAdapter {
 public:
  explicit SharedQueue(std::shared_ptr<tun::TapAdapter> queue) : queue_(std::move(queue)) {}
  Result<std::size_t> Read(std::span<std::uint8_t> packet) override { return queue_->Read(packet); }
  Result<std::size_t> Write(std::span<const std::uint8_t> packet) override { return queue_->Write(packet); }
  Error ReadMany(std::vector<std::vector<std::uint8_t>>& packets, std::size_t size) override {
    return queue_->ReadMany(packets, size);
  }
  bool HasBoundedRead() const override { return queue_->HasBoundedRead(); }
  Error ReadManyFor(std::vector<std::vector<std::uint8_t>>& packets, std::size_t size, milliseconds wait) override {
    return queue_->ReadManyFor(packets, size, wait);
  }
  WriteResult WriteMany(std::span<const std::span<const std::uint8_t>> packets) override {
    return queue_->WriteMany(packets);
  }
  // Closes the queue for both owners: the loop that reads it holds the same object.
  Error Close() override { return queue_->Close(); }
  std::string Name() const override { return queue_->Name(); }
  int ReadinessHandle() const override { return queue_->ReadinessHandle(); }

 private:
  const std::shared_ptr<tun::TapAdapter> queue_;
};

std::string FaultText(std::exception_ptr fault) {
  // An exception_ptr shows nothing of what it holds; throwing it again is how the text is reached.
  try {
    std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown fault";
  }
}

// Every handshake and every session holds a descriptor (a handshake ended to make room holds
// its own a moment longer): limits that the descriptor limit cannot carry are lowered.
void FitDescriptorLimit(ServerOptions& o) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return;
  const std::size_t total = static_cast<std::size_t>(limit.rlim_cur);
  // With a limit of 1024, 64 descriptors are kept back and the budget is 960. If the settings need
  // more, handshakes are cut to at most 960 / 4 = 240 and sessions get 960 - 2 * 240 = 480. Under
  // a limit of 256 a quarter is kept back instead of 64.
  const std::size_t budget = total - std::min<std::size_t>(64, total / 4);  // device, listener, log, files
  if (o.max_sessions + 2 * o.max_handshakes <= budget) return;
  o.max_handshakes = std::max<std::size_t>(1, std::min(o.max_handshakes, budget / 4));
  o.max_sessions = std::max<std::size_t>(1, budget - 2 * o.max_handshakes);
  log::Warn("descriptor limit ", total, ": at most ", o.max_handshakes, " handshakes and ", o.max_sessions,
            " sessions at once");
}

std::string_view RefusalText(Refusal reason) {
  switch (reason) {
    case Refusal::kHandshakes: return "every handshake slot is taken";
    case Refusal::kHandshakesPerSource: return "its address has its share of handshakes";
    case Refusal::kEvicted: return "its handshake was ended to make room";
    case Refusal::kSessions: return "every session slot is taken";
    case Refusal::kResources: return "no thread or memory for it";
    default: return RefusalName(reason);
  }
}

// Keeps the fixed addresses of the per-user files for their users; a file that cannot be used
// now is logged, and refuses its user's logins until it is mended.
Error ReserveFixedAddresses(const ServerOptions& o, AddressPool& pool) {
  if (o.user_config_dir.empty()) return {};
  std::vector<Error> problems;
  // Trouble comes in two kinds: an error of the reading as a whole stops the start, while those
  // gathered in problems are only logged. All this runs before any loop does, so no login can be
  // given a fixed address first.
  auto fixed = ReadFixedAddresses(o.user_config_dir, UserConfigBounds{pool, o.mtu}, problems);
  if (!fixed) return Wrap("user-config: ", fixed.error());
  for (const Error& problem : problems) log::Warn("user settings: ", problem);
  for (const auto& [user, address] : *fixed) (void)pool.Reserve(address, user);
  log::Info("per-user settings from ", o.user_config_dir, ": ", fixed->size(), " fixed addresses");
  return {};
}

// "198.18.6.2:1812, 198.18.6.3:1812": the RADIUS servers, in the order they are tried.
std::string RadiusServerList(const RadiusSettings& radius) {
  std::string servers;
  for (const RadiusServer& r : radius.servers) {
    servers += (servers.empty() ? "" : ", ") + r.host + ":" + std::to_string(r.port);
  }
  return servers;
}

RadiusTerminateCause EndCauseOf(ClientSession::EndCause cause, bool stopping) {
  switch (cause) {
    case ClientSession::EndCause::kClientClosed: return RadiusTerminateCause::kUserRequest;
    case ClientSession::EndCause::kTimeLimit: return RadiusTerminateCause::kSessionTimeout;
    case ClientSession::EndCause::kShutdown:
      // A session is shut down both when the whole server stops and when it alone is closed, as
      // for a revoked certificate or a newer tunnel; stopping tells the two apart.
      return stopping ? RadiusTerminateCause::kNasReboot : RadiusTerminateCause::kAdminReset;
    case ClientSession::EndCause::kLost: break;
  }
  return RadiusTerminateCause::kLostCarrier;
}

}  // namespace

Result<std::unique_ptr<Server>> Server::Start(ServerOptions options, SslCtxPtr tls,
                                              tun::TunnelEnvironment environment, SetUpDone set_up) {
  // Must come before the Server is built, because its constructor copies these limits into the
  // admission.
  FitDescriptorLimit(options);
  const net::IPv4Address own = options.ServerAddress();
  auto pool = AddressPool::New(options.pool, own);
  if (!pool) return pool.error();
  if (Error e = ReserveFixedAddresses(options, *pool)) return e;
  // From here an early return destroys the server, whose destructor runs Stop. That is why Stop
  // checks for a listener, tunnel or login pool not made yet.
  std::unique_ptr<Server> server(new Server(std::move(options), std::move(tls), std::move(*pool)));
  // The parameter has been moved from; everything below reads the server's own copy.
  const ServerOptions& o = server->options_;

  if (Error e = server->OpenDevice(std::move(environment))) return e;

  auto listener = net::TcpListener::Listen(o.listen_host, o.listen_port);
  if (!listener) return Wrap("listen: ", listener.error());
  server->listener_ = std::move(*listener);

  // Read before the privileges go: the secret file is root's.
  if (o.auth == ServerOptions::Auth::kRadius || o.radius_accounting) {
    auto radius = RadiusClient::New(o.radius);
    if (!radius) return radius.error();
    server->radius_ = std::move(*radius);
  }

  // Everything that needs privilege is done; no task runs yet.
  if (set_up) {
    // Device, port and secret file are open by now, and the threads started below begin with
    // whatever rights this leaves.
    if (Error e = set_up()) return e;
  }
  if (o.radius_accounting) {
    auto accounting = RadiusAccounting::Start(*server->radius_, o.radius_interim);
    if (!accounting) return accounting.error();
    server->accounting_ = std::move(*accounting);
  }
  // The check owns its back end: a check that hangs may outlive the server.
  std::shared_ptr<LoginBackend> backend = o.auth == ServerOptions::Auth::kPam      ? PamLogin(o.pam_service)
                                          : o.auth == ServerOptions::Auth::kRadius ? RadiusLogin(RadiusServerList(o.radius))
                                                                                   : UsersFileLogin(o.users_file);
  server->login_backend_ = backend;
  const std::string backend_name = backend->Describe();
  auto logins = LoginPool::Start(o.login_workers, o.login_queue, [backend](auto user, auto password) {
    return backend->Check(user, password);
  });
  if (!logins) return logins.error();
  server->logins_ = std::move(*logins);

  log::Info("tun device " + server->tunnel_->Name() + " up with address " + net::CidrText(own, o.pool.mask) +
            ", mtu " + std::to_string(o.mtu));
  log::Info("listening on " + server->listener_->Address() + ", protocol version " +
            std::to_string(o.protocol_version) + ", " + std::to_string(o.workers) + " event loops");
  log::Info("limits: ", o.max_handshakes, " handshakes (", o.max_handshakes_per_source, " per source, ",
            o.handshake_timeout.count(), " s), ", o.max_sessions, " sessions (", o.max_sessions_per_user,
            " per user), logins per minute ", o.logins_per_user, " per user and ", o.logins_per_source,
            " per source, ", o.login_workers, " login workers (", o.login_queue, " waiting, ", o.login_wait.count(),
            " s), ", o.log_lines_per_client, " log lines per client per minute");
  if (server->radius_) {
    log::Info(std::string(o.auth == ServerOptions::Auth::kRadius ? "logins" : "accounting") + " through RADIUS servers " +
              RadiusServerList(o.radius) + (o.radius_accounting ? ", with accounting" : ""));
  }
  log::Info("passwords are checked by " + backend_name);
  if (o.match_cn) log::Info("the client certificate's common name must be the user name");
  if (o.client_to_client) log::Info("clients may reach each other's tunnel addresses");
  if (o.refuse_code != 0) log::Warn("refusing every tunnel with code ", o.refuse_code);
  if (o.close_after.count() > 0) log::Warn("closing every tunnel after ", o.close_after.count(), " seconds");
  if (o.close_on_open) log::Warn("answering every open request with a close message");

  // Comes after the back end, login pool and accounting are in place: a connection may be admitted
  // as soon as the first loop runs, and Open uses the first two without a check.
  if (Error e = server->StartLoops()) return e;
  try {
    // No queues means the caller brought its own adapter. One thread then reads the device for all
    // loops, instead of each loop reading its own queue.
    if (server->queues_.empty()) {
      server->tunnel_->StartBuffering();
      server->reader_task_ = std::jthread([s = server.get()] {
        // An exception that left the thread's function would end the whole process.
        try {
          s->ReaderTask();
        } catch (...) {
          log::Error("device reader failed: ", FaultText(std::current_exception()));
        }
      });
    }
  } catch (const std::system_error& e) {
    return Error::New(std::string("cannot start the server's tasks: ") + e.what());
  }
  return server;
}

Error Server::OpenDevice(tun::TunnelEnvironment environment) {
  const ServerOptions& o = options_;
  const net::IPv4Address own = o.ServerAddress();
  // A caller's own adapter leaves queues_ empty, and that is what StartLoops and Start look at to
  // choose between a queue per loop and the reader thread.
  if (!environment.open_adapter) {
    // The platform's device, with a queue for each loop: the first is the tunnel's.
    environment.open_adapter = [this, queues = o.workers](std::string_view cidr) -> Result<std::unique_ptr<tun::TapAdapter>> {
      auto opened = tun::OpenTapAdapterQueues(cidr, queues);
      if (!opened) return opened.error();
      for (auto& queue : *opened) queues_.push_back(std::shared_ptr<tun::TapAdapter>(std::move(queue)));
      // The tunnel wants sole ownership of its adapter while the first loop needs the same queue,
      // so the tunnel gets a wrapper around it.
      return std::unique_ptr<tun::TapAdapter>(std::make_unique<SharedQueue>(queues_.front()));
    };
  }
  auto tunnel = tun::Tunnel::New(own, own, o.pool.mask, std::move(environment));
  if (!tunnel) {
    // The device may have been opened before the tunnel failed; dropping the queues gives up this
    // side's hold on it.
    queues_.clear();
    return Wrap("open tun device: ", tunnel.error());
  }
  tunnel_ = std::move(*tunnel);
  if (Error e = tunnel_->SetMTU(o.mtu)) return Wrap("set tun mtu: ", e);
  return Error();
}

Error Server::StartLoops() {
  // With queues there must be exactly one loop for each, as loop i takes queues_[i]. Otherwise the
  // setting decides, with at least one loop.
  const std::size_t count = std::max<std::size_t>(1, queues_.empty() ? options_.workers : queues_.size());
  // Large enough for a whole packet when the MTU is above the usual buffer size.
  const std::size_t buffer = std::max<std::size_t>(tun::kPacketBufferSize, static_cast<std::size_t>(options_.mtu));
  auto failed_accepts = std::make_shared<std::atomic<std::uint64_t>>(0);
  for (std::size_t i = 0; i < count; ++i) {
    auto loop = ServerLoop::New(i, counters_, failed_accepts);
    if (!loop) return loop.error();
    ServerLoop& l = **loop;
    // All loops watch the one listener, so any of them may take a connection; Admit then picks the
    // loop that serves it.
    if (Error e = l.WatchListener(static_cast<int>(listener_->Handle()),
                                  [this](ServerLoop& from, int socket) { Admit(from, socket); })) {
      return Wrap("listen: ", e);
    }
    if (!queues_.empty()) {
      std::shared_ptr<tun::TapAdapter> queue = queues_[i];
      // The writer holds its own share of the queue and a copy of the name, so it does not reach
      // into the tunnel.
      l.SetDeviceWriter([queue, name = tunnel_->Name()](std::span<const std::span<const std::uint8_t>> packets) {
        tun::TapAdapter::WriteResult written = queue->WriteMany(packets);
        if (written.error) log::Error("error writing to tun device: ", written.error);
        return written.error;
      });
      if (Error e = l.WatchDevice(queue, buffer, [this](ServerLoop& from, std::vector<tun::Packet>& batch) {
            Route(&from, batch);
          }, [this](Error error) { DeviceFailed(std::move(error)); })) {
        return Wrap("watch tun device: ", e);
      }
    } else {
      // Without queues of their own, the loops all write through the tunnel.
      l.SetDeviceWriter([this](std::span<const std::span<const std::uint8_t>> packets) {
        return tunnel_->WritePackets(packets);
      });
    }
    loops_.push_back(std::move(*loop));
  }
  // The chores run on the first loop's timer.
  housekeeping_.emplace(revocation_ != nullptr, Clock::now());
  // Taken as the starting point, so that the first revocation chore acts only if something has
  // changed since.
  if (revocation_) revocation_seen_ = revocation_->Refresh();
  // Set while no loop runs yet; afterwards RunChores sets the next one from the loop itself.
  loops_.front()->Events().At(housekeeping_->NextWake(), [this] { RunChores(); });
  // Started in a second pass because Admit reads loops_ without a lock: the vector must be
  // complete before the first loop can accept anything.
  for (auto& loop : loops_) {
    if (Error e = loop->Start()) return e;
  }
  return Error();
}

Server::Server(ServerOptions options, SslCtxPtr tls, AddressPool pool)
    : options_(std::move(options)),
      policy_(options_),
      closed_peers_(options_.client_to_client
                        ? std::nullopt
                        : std::optional<PeerAddresses>(PeerAddresses{
                              options_.pool.address.ToUint32() & options_.pool.mask.ToUint32(),
                              options_.pool.mask.ToUint32(), options_.ServerAddress().ToUint32()})),
      tls_(std::move(tls)),
      revocation_(RevocationListOf(tls_.get())),
      pool_(std::move(pool)),
      admission_(Admission::Limits{options_.max_handshakes, options_.max_handshakes_per_source,
                                   options_.max_sessions, options_.max_sessions_per_user}),
      budgets_(options_.logins_per_user, options_.logins_per_source, options_.log_lines_per_client) {}

Server::~Server() { Stop(); }

std::size_t Server::OpenTunnels() const {
  std::lock_guard lock(mutex_);
  return router_.Size();
}

CounterSnapshot Server::Snapshot() const {
  CounterSnapshot s;
  s.Add(counters_);
  s.login_queue = logins_ ? logins_->Waiting() : 0;
  s.login_checks = logins_ ? logins_->Running() : 0;
  s.login_workers_held = logins_ ? logins_->Overdue() : 0;
  // Asked before mutex_ is taken, so that looking up the device's figures does not hold up
  // routing.
  const DeviceDrops drops = DeviceDropsNow();
  s.device_tx_dropped = drops.tx;
  s.device_rx_dropped = drops.rx;
  // These are read under one lock, so they describe the same moment.
  std::lock_guard lock(mutex_);
  s.sessions = router_.Size();
  s.connected = admission_.Connections();
  s.handshakes = admission_.Handshakes();
  s.clients = admission_.Clients();
  s.addresses = pool_.InUse();
  return s;
}

DeviceDrops Server::DeviceDropsNow() const {
  std::lock_guard lock(device_drops_mutex_);
  if (tunnel_) {
    // When the figures cannot be read, the last ones stand. Stop asks once more before it closes
    // the device, for the final counters line.
    if (auto drops = ReadDeviceDrops(tunnel_->Name())) device_drops_ = *drops;
  }
  return device_drops_;
}

void Server::LogCounters() const { log::InfoWithFields("counters", Snapshot().Fields()); }

void Server::SetOpenHook(OpenHook hook) {
  std::lock_guard lock(mutex_);
  open_hook_ = std::move(hook);
}

Server::OpenHook Server::Hook() const {
  std::lock_guard lock(mutex_);
  // Returned as a copy, so the hook runs without mutex_ held and may itself call OpenTunnels or
  // Snapshot, which take it.
  return open_hook_;
}

// Call with mutex_ held. The shared pointers keep the sessions alive once it is released. Ids
// without a session are left out, so the result can be shorter than ids.
std::vector<std::shared_ptr<ClientSession>> Server::SessionsOf(const std::vector<std::uint64_t>& ids) const {
  std::vector<std::shared_ptr<ClientSession>> sessions;
  sessions.reserve(ids.size());
  for (std::uint64_t id : ids) {
    auto it = sessions_.find(id);
    if (it != sessions_.end() && it->second) sessions.push_back(it->second);
  }
  return sessions;
}

// The socket is closed here until a ClientSession has been built around it, and belongs to that
// session afterwards. The slot is taken under the lock, while ending another session, closing a
// refused socket and logging wait until it is released.
void Server::Admit(ServerLoop& from, int socket) {
  (void)from;
  const std::string remote = net::detail::PeerAddress(static_cast<net::detail::SocketHandle>(socket));
  const std::string source = SourceKey(remote);
  std::optional<Refusal> refusal;
  std::shared_ptr<ClientSession> session;
  std::shared_ptr<ClientSession> evicted;
  // Loops take turns. The turn is used up even when the connection is then refused.
  ServerLoop& loop = *loops_[next_loop_.fetch_add(1) % loops_.size()];
  try {
    std::lock_guard lock(mutex_);
    // The admission may end an older handshake to make room; this tells it which ones have yet to
    // send anything.
    const Admission::Entry entry = admission_.Connect(source, [&](std::uint64_t id) {
      auto it = sessions_.find(id);
      return it != sessions_.end() && it->second->HeardNothing();
    });
    refusal = entry.refusal;
    if (entry.evicted) evicted = sessions_.at(*entry.evicted);
    if (!refusal) {
      SessionSettings settings{options_.protocol_version, options_.close_after, options_.close_on_open,
                               options_.handshake_timeout, closed_peers_};
      // Connect has already taken a slot. If the session cannot be built, the slot is given back
      // here, and the outer handler closes the socket and counts the refusal.
      try {
        session = std::make_shared<ClientSession>(static_cast<ClientHost&>(*this), tls_.get(), settings, counters_,
                                                  entry.id, socket, remote, loop);
      } catch (...) {
        (void)admission_.Finish(entry.id);  // reaped with nothing to close
        throw;
      }
      sessions_[entry.id] = session;
    }
  } catch (...) {
    if (!session) net::detail::CloseSocket(static_cast<net::detail::SocketHandle>(socket));
    counters_.Refused(Refusal::kResources);
    log::Error("accepting a connection: ", FaultText(std::current_exception()));
    return;
  }
  // Ended outside the lock because the end of a session leads to Finished, which takes mutex_. The
  // deadline is now: a client that has sent nothing is not waited for.
  if (evicted) {
    counters_.Refused(Refusal::kEvicted);
    evicted->Shutdown(Clock::now());
    LogRefusal(Refusal::kEvicted, evicted->Remote());
  }
  if (refusal) {
    counters_.Refused(*refusal);
    net::detail::CloseSocket(static_cast<net::detail::SocketHandle>(socket));
    LogRefusal(*refusal, remote);
    return;
  }
  // The level is asked first, so that a line that would not be written does not use up the
  // client's share of log lines.
  if (log::GetLevel() >= log::Level::kDebug && MayLogAbout(source)) log::Debug("connection from ", remote);
  // The session starts on its own loop, and the posted task keeps it alive until then. If the
  // start fails, Finished is called by hand to give back its slot.
  loop.Post([this, session] {
    if (session->Start()) return;
    counters_.Refused(Refusal::kResources);
    LogRefusal(Refusal::kResources, session->Remote());
    Finished(*session);
  });
}

void Server::LogRefusal(Refusal reason, const std::string& remote) {
  std::optional<std::uint64_t> unlogged;
  {
    std::lock_guard lock(budgets_mutex_);
    unlogged = budgets_.RefusalLine(Clock::now());
  }
  // No value means no line now. Otherwise it is the number of refusals passed over in silence:
  // after five of those, the next line ends in "(5 more refused since the last such line)".
  if (!unlogged) return;
  std::string line = "refused connection from " + remote + ": " + std::string(RefusalText(reason));
  if (*unlogged > 0) line += " (" + std::to_string(*unlogged) + " more refused since the last such line)";
  log::Warn(std::move(line));
}

bool Server::MayLog(const ClientSession& session) { return MayLogAbout(session.Source()); }

bool Server::MayLogAbout(const std::string& source) {
  WindowLimiter::Decision decision;
  {
    std::lock_guard lock(budgets_mutex_);
    decision = budgets_.Line(source, Clock::now());
  }
  // Reported even when the new line itself is not allowed, and after the lock is released, so that
  // writing the log holds up no other loop.
  if (decision.left_out > 0) {
    log::Warn(decision.left_out, " log lines about client ", source, " were left out in the last minute");
  }
  return decision.allowed;
}

// MayLogAbout reports left-out lines only when the same client has another line to log. This
// sweep, run with the counters, reports them without waiting for one.
void Server::SweepLimits() {
  std::vector<WindowLimiter::LeftOut> left_out;
  {
    std::lock_guard lock(budgets_mutex_);
    left_out = budgets_.Sweep(Clock::now());
  }
  for (const auto& l : left_out) {
    log::Warn(l.count, " log lines about client ", l.key, " were left out in the last minute");
  }
}

bool Server::Established(ClientSession& session) {
  // The handshake may have met the lists just before a change that the sweep, which sees
  // this session's certificate only once it is set, could miss.
  if (revocation_ && revocation_->CheckDer(session.PeerCertificate()) == RevocationList::Verdict::kRevoked) {
    counters_.handshake_failures.fetch_add(1);
    if (MayLog(session)) log::Warn("refusing " + session.Remote() + ": its certificate is revoked");
    return false;
  }
  Admission::Step step;
  {
    std::lock_guard lock(mutex_);
    // The stop flag is read under mutex_ together with the change of state. Only a missing session
    // slot is counted and logged; other steps that do not go on end quietly.
    step = admission_.Establish(session.Id(), stopping_.load());
  }
  if (step == Admission::Step::kNoSession) {
    counters_.Refused(Refusal::kSessions);
    LogRefusal(Refusal::kSessions, session.Remote());
  }
  return step == Admission::Step::kGoOn;
}

// Ends in one of two ways, by a read error or by an empty batch. Stop counts on this when it
// closes the tunnel and then joins the thread.
void Server::ReaderTask() {
  for (;;) {
    auto batch = tunnel_->ReadPackets();
    if (!batch) {
      DeviceFailed(batch.error());
      return;
    }
    if (batch->empty()) return;  // the device was closed
    // A null loop says that the batch was read on none of them, so each delivery is handed over.
    Route(nullptr, *batch);
  }
}

// Sorts a batch by destination under one hold of the lock, then delivers outside it. Holding the
// sessions by shared pointer lets one end in between without leaving a dangling reference.
void Server::Route(ServerLoop* from, std::vector<tun::Packet>& batch) {
  struct Delivery {
    std::shared_ptr<ClientSession> session;
    std::vector<tun::Packet> packets;
  };
  std::vector<Delivery> deliveries;
  {
    std::lock_guard lock(mutex_);
    PacketRouter::Sorted sorted = router_.Sort(batch);
    if (sorted.unrouted > 0) counters_.dropped_no_tunnel.fetch_add(sorted.unrouted);
    deliveries.reserve(sorted.deliveries.size());
    for (PacketRouter::Delivery& d : sorted.deliveries) {
      auto it = sessions_.find(d.id);
      if (it != sessions_.end() && it->second) deliveries.push_back({it->second, std::move(d.packets)});
    }
  }
  for (Delivery& d : deliveries) {
    const std::size_t index = d.session->LoopIndex();
    // A session is worked on by its own loop only: packets read on that loop go in directly,
    // others are passed to the loop that has it.
    if (from != nullptr && from->Index() == index) {
      (void)d.session->Deliver(std::move(d.packets));
      continue;
    }
    ServerLoop::Handoff handoff{d.session->Id(), std::move(d.packets)};
    // The count is taken after the refusal, so it relies on Hand leaving the packets it did not
    // take in handoff.
    if (!loops_[index]->Hand(handoff)) counters_.dropped_out.fetch_add(handoff.packets.size());
  }
}

void Server::DeviceFailed(Error error) {
  log::Error("tun device cannot be read, closing every tunnel: ", error);
  std::vector<std::shared_ptr<ClientSession>> sessions;
  {
    std::lock_guard lock(mutex_);
    // Set under the same lock as the list is made: a tunnel granted before is in the list, and a
    // later request finds the error among the facts given to Grant.
    device_error_ = std::move(error);
    sessions = SessionsOf(admission_.All());
  }
  // Sessions still in their handshake stop there; the others get a close message, all within
  // one bound.
  const auto close_by = Clock::now() + kCloseMessageTimeout;
  for (auto& session : sessions) session->Shutdown(close_by);
}

// One open request between its submission to the login workers and its answer: touched on the
// session's loop only.
struct Server::Login {
  std::shared_ptr<ClientSession> session;
  std::shared_ptr<const ste::TunnelMessage> open;
  OpenRequest request;
  ClientHost::Answer answer;
  std::shared_ptr<RadiusAnswer> radius;  // what a RADIUS server said besides yes, written by the worker
  Clock::time_point began;
  std::shared_ptr<LoginPool::Ticket> ticket;
  std::optional<EventLoop::TimerId> wait_timer;
  // The worker's outcome, the end of the wait and the end of the session can each finish a login.
  // Whichever sets this first wins, and the others return without doing anything.
  bool settled = false;
};

// The one place where a verdict takes effect: it counts the refusal, writes the line if the
// client's share allows, and turns the rest into what the session needs. The count does not depend
// on the line being written.
OpenDecision Server::Decide(const ClientSession& session, OpenVerdict verdict) {
  if (verdict.refusal) counters_.Refused(*verdict.refusal);
  if (!verdict.line.empty() && MayLog(session)) {
    if (verdict.info) {
      log::Info(verdict.line);
    } else {
      log::Warn(verdict.line);
    }
  }
  OpenDecision decision;
  decision.close = verdict.kind == OpenVerdict::Kind::kNotNow;
  // Only a refusal carries a code; an accepted request has 0.
  decision.code = verdict.kind == OpenVerdict::Kind::kRefuse ? verdict.code : 0;
  decision.address = verdict.address;
  decision.configuration = std::move(verdict.configuration);
  decision.session_timeout = verdict.session_timeout;
  return decision;
}

// Takes a request through the cheap checks first: policy, then rates, then the password on a
// worker thread. A request stopped early is answered here, the others through AfterLogin. A
// session that ends while its login is waiting gets no answer.
void Server::Open(const std::shared_ptr<ClientSession>& session, const std::shared_ptr<const ste::TunnelMessage>& open,
                  Answer answer) {
  auto login = std::make_shared<Login>();
  login->session = session;
  login->open = open;
  login->request = OpenRequest{session->Id(),     open->Username,   session->PeerFingerprint(),
                               session->PeerCommonName(), session->Remote(), open->TunnelType};
  login->answer = std::move(answer);
  if (auto screened = policy_.Screen(login->request)) return login->answer(Decide(*session, std::move(*screened)));
  // Rates before the costly check.
  const bool known = login_backend_->Known(open->Username);
  std::optional<Refusal> limited;
  {
    std::lock_guard lock(budgets_mutex_);
    limited = budgets_.Login(session->Source(), open->Username, known, Clock::now());
  }
  if (limited) return login->answer(Decide(*session, policy_.Limited(login->request, *limited)));
  // Made for each back end, not just RADIUS, so that AfterLogin can read it without a check;
  // otherwise it stays empty.
  login->radius = std::make_shared<RadiusAnswer>();
  // Stays empty unless RADIUS checks the logins; the pool was given the check of the configured
  // back end when it started.
  LoginPool::CheckFn radius_check;
  if (options_.auth == ServerOptions::Auth::kRadius) {
    // Runs on a worker, perhaps after the session has gone, so it holds shared pointers and its
    // own copy of the station. A server that cannot be asked counts as a failed login, with the
    // reason logged.
    radius_check = [radius = radius_, radius_answer = login->radius,
                    station = CallingStation(session->Remote())](std::string_view user, std::string_view password) {
      auto answer = radius->Authenticate(user, password, station);
      if (!answer) {
        log::Warn("radius login of user " + std::string(user) + " from " + station + ": ", answer.error());
        return false;
      }
      *radius_answer = *answer;
      return answer->accepted;
    };
  }
  login->began = Clock::now();
  // The answer comes back to the session's loop: from a worker, from the loop's timer at the
  // end of the wait, or not at all once the session has gone.
  std::weak_ptr<Login> weak = login;
  // Called on a worker, so it only posts to the session's loop. The weak pointer keeps a check
  // that hangs from holding on to the session of a client that has left.
  auto done = [weak, loop = loops_[session->LoopIndex()].get(), this](LoginPool::Outcome outcome) {
    loop->Post([weak, outcome, this] {
      if (auto l = weak.lock()) AfterLogin(l, outcome);
    });
  };
  std::shared_ptr<LoginPool::Ticket> ticket;
  if (auto at_once = logins_->Submit(session->Source(), open->Username, open->Password, options_.login_wait, done,
                                     ticket, std::move(radius_check))) {
    // Nothing has been set up yet to undo: no ticket is kept, and neither a timer nor an end
    // handler exists.
    return AfterLogin(login, *at_once);
  }
  // A worker may be done already, but its outcome is posted to this same loop and cannot run
  // before this method returns. Ticket, timer and end handler are therefore in place when
  // AfterLogin runs.
  login->ticket = std::move(ticket);
  EventLoop& events = loops_[session->LoopIndex()]->Events();
  // The timer's hold on the login keeps it alive during the wait, as the worker's side has only a
  // weak pointer. It forgets its own id first, so that AfterLogin does not cancel a timer that has
  // just fired.
  login->wait_timer = events.After(options_.login_wait, [this, login] {
    login->wait_timer.reset();
    AfterLogin(login, logins_->Leave(login->ticket, false));
  });
  // The session holds this handler, the handler the login and the login the session. AfterLogin
  // breaks that ring by clearing the handler.
  session->OnEndWhileOpening([this, login, &events] {
    if (login->settled) return;
    login->settled = true;
    if (login->wait_timer) events.Cancel(*login->wait_timer);
    login->wait_timer.reset();
    (void)logins_->Leave(login->ticket, true);
  });
}

// Finishes a login on the session's loop. It gathers what needs the disk first, decides and books
// the tunnel under mutex_, and then closes replaced tunnels and answers with the lock released.
void Server::AfterLogin(const std::shared_ptr<Login>& login, LoginPool::Outcome outcome) {
  if (login->settled) return;
  login->settled = true;
  ClientSession& session = *login->session;
  if (login->wait_timer) loops_[session.LoopIndex()]->Events().Cancel(*login->wait_timer);
  login->wait_timer.reset();
  const ste::TunnelMessage& open = *login->open;
  const OpenRequest& request = login->request;
  Answer answer = std::move(login->answer);
  // The session's end cancels the login; what is left holds nothing of it.
  login->session->OnEndWhileOpening(nullptr);
  // A cancelled login says nothing about how long checks take, so it stays out of the timing.
  if (outcome != LoginPool::Outcome::kCancelled) counters_.LoginTook(Clock::now() - login->began);
  // A verdict comes back only to refuse; with none, the password was accepted and the request goes
  // on.
  if (auto refused = policy_.AfterLogin(request, outcome)) return answer(Decide(session, std::move(*refused)));
  if (auto hook = Hook()) hook(session, OpenStage::kPasswordChecked, open);

  GrantFacts facts;
  facts.radius_address = login->radius->framed_address;
  facts.session_timeout = login->radius->session_timeout;
  if (!options_.user_config_dir.empty()) {
    // Read at each login and before mutex_ is taken: a changed file counts from the next login on,
    // and a slow disk does not stop the routing.
    auto read = ReadUserConfig(options_.user_config_dir, open.Username, UserConfigBounds{pool_, options_.mtu});
    if (!read) return answer(Decide(session, policy_.Unusable(request, read.error())));
    facts.own = std::move(*read);
  }
  OpenVerdict verdict;
  std::vector<std::shared_ptr<ClientSession>> replaced;
  bool gone = false;
  {
    // The test for an ended session and the grant share one hold of the lock. Finished needs the
    // same lock, so it cannot slip in between and leave an address with a session that has gone.
    std::lock_guard lock(mutex_);
    // A session that ended during the login gets nothing: Finished has run, or is on its way.
    gone = stopping_.load() || session.ShuttingDown() || !admission_.Connected(session.Id());
    if (!gone) {
      facts.device_error = device_error_;
      verdict = policy_.Grant(request, facts, admission_, pool_);
      for (const Admission::Tunnel& older : verdict.replaced) {
        // Taken out of the router before the new tunnel goes in, in case the new one is given the
        // same address.
        EndTunnel(older);
        if (auto it = sessions_.find(older.id); it != sessions_.end() && it->second) replaced.push_back(it->second);
      }
      if (verdict.kind == OpenVerdict::Kind::kAccept) {
        // From here on packets for the address reach the session, possibly before its client has
        // been sent the answer.
        router_.Add(*verdict.address, session.Id());
        // Under the lock, so that Finished cannot come between and leave the tunnel announced.
        if (accounting_) {
          // The traffic is asked for through a weak pointer, so accounting does not keep an ended
          // session alive; once it has gone, the figures are empty.
          accounting_->Opened(session.Id(), open.Username, CallingStation(session.Remote()), *verdict.address,
                              [weak = std::weak_ptr<ClientSession>(login->session)] {
                                auto s = weak.lock();
                                return s ? s->Traffic() : TunnelTraffic{};
                              });
        }
      }
    }
  }
  // The answer may close the session at once, and its end takes the lock.
  if (gone) return answer(Decide(session, OpenVerdict{}));
  // Closed after the lock is released, because a shutdown can lead to Finished. The line counts
  // against the new client's share, though it names the old one's address.
  for (auto& old : replaced) {
    if (MayLog(session)) {
      log::Info("closing the older tunnel of " + OpenPolicy::Who(request) + " (same certificate): " + old->Remote());
    }
    old->Shutdown(Clock::now() + kCloseMessageTimeout);
  }
  if (verdict.kind == OpenVerdict::Kind::kAccept) {
    if (auto hook = Hook()) hook(session, OpenStage::kAddressAllocated, open);
  }
  answer(Decide(session, std::move(verdict)));
}

// Gives back what a session held and drops it from the table. Sessions reach it at their end, and
// Admit calls it when one cannot be started.
void Server::Finished(ClientSession& session) {
  std::vector<std::shared_ptr<ClientSession>> done;
  {
    std::lock_guard lock(mutex_);
    if (std::optional<Admission::Tunnel> tunnel = admission_.Finish(session.Id())) {
      // Has to come before the session is erased below, since EndTunnel looks it up for its final
      // traffic and the cause of its end.
      EndTunnel(*tunnel);
      pool_.Release(tunnel->address);
    }
    for (std::uint64_t id : admission_.TakeFinished()) {
      auto it = sessions_.find(id);
      // An id can have no session: Admit gives back a slot in that way when the session could not
      // be built.
      if (it == sessions_.end()) continue;
      // Moved out so that the session is not destroyed while mutex_ is held.
      done.push_back(std::move(it->second));
      sessions_.erase(it);
    }
  }
  // Stop waits on this for the last live connection to finish.
  reap_wake_.notify_all();
  // Outside the lock; the loop holds the session until its close is over.
  done.clear();
}

// Call with mutex_ held and the session still in sessions_: without its entry the route is
// removed, but accounting is not told of the end.
void Server::EndTunnel(const Admission::Tunnel& tunnel) {
  router_.Remove(tunnel.address, tunnel.id);
  auto it = sessions_.find(tunnel.id);
  if (accounting_ && it != sessions_.end() && it->second) {
    accounting_->Closed(tunnel.id, it->second->Traffic(), EndCauseOf(it->second->Ended(), stopping_.load()));
  }
}

void Server::RunChores() {
  try {
    const Housekeeping::Chores chores = housekeeping_->Due(Clock::now());
    if (chores.revocation) CloseRevoked();
    if (chores.counters) {
      LogCounters();
      SweepLimits();
    }
  } catch (...) {
    log::Error("housekeeping: ", FaultText(std::current_exception()));
  }
  // Outside the try block, so that a chore that throws does not end the housekeeping for good.
  loops_.front()->Events().At(housekeeping_->NextWake(), [this] { RunChores(); });
}

void Server::CloseRevoked() {
  const std::uint64_t generation = revocation_->Refresh();
  // The same number means that no answer can have changed, which spares parsing each client's
  // certificate again.
  if (generation == revocation_seen_) return;
  revocation_seen_ = generation;
  std::vector<std::shared_ptr<ClientSession>> sessions;
  {
    std::lock_guard lock(mutex_);
    // Handshakes too: one that has just ended may not have reached Established yet.
    sessions = SessionsOf(admission_.Live());
  }
  // Lists that cannot be used refuse new clients; the tunnels already open stay.
  const auto close_by = Clock::now() + kCloseMessageTimeout;
  for (auto& session : sessions) {
    // Runs without mutex_, as the check takes the list's own lock and may read the file. Passing
    // over all but kRevoked is what leaves tunnels open while the lists are unusable.
    if (revocation_->CheckDer(session->PeerCertificate()) != RevocationList::Verdict::kRevoked) continue;
    log::Warn("closing the tunnel of " + session->Remote() + ": its certificate is revoked");
    session->Shutdown(close_by);
  }
}

void Server::Stop() {
  // Held to the end, so that a second caller waits until the server has really stopped instead of
  // returning halfway.
  std::lock_guard stop_lock(stop_mutex_);
  if (stopping_.exchange(true)) return;
  log::Info("server stopping");
  {
    std::lock_guard lock(mutex_);  // a waiter between its check and its wait sees the change
  }
  reap_wake_.notify_all();
  // No more connections; a loop that took one just now closes it as the stop has begun.
  for (auto& loop : loops_) loop->Post([l = loop.get()] { l->IgnoreListener(); });

  std::vector<std::shared_ptr<ClientSession>> sessions;
  {
    std::lock_guard lock(mutex_);
    sessions = SessionsOf(admission_.All());
  }
  // One bound for all: a client that reads nothing holds up its own close message only, and
  // only until the common deadline.
  const auto close_by = Clock::now() + kCloseMessageTimeout;
  for (auto& session : sessions) session->Shutdown(close_by);
  // Drops these references, so that sessions can go as their loops finish with them.
  sessions.clear();
  // Logins still waiting are cancelled; checks under way end by themselves.
  if (logins_) logins_->Stop();
  {
    std::unique_lock lock(mutex_);
    // The wait releases mutex_, which Finished needs to report each end. After the close bound and
    // the grace the stop goes on with whatever is left; if nothing is live it does not wait at
    // all.
    reap_wake_.wait_until(lock, close_by + kCloseGrace, [&] { return admission_.Live().empty(); });
  }
  // All loops are told before the first is joined, so they wind down side by side and not one
  // after another.
  for (auto& loop : loops_) loop->Stop();
  for (auto& loop : loops_) loop->Join();
  if (listener_) listener_->Close();

  (void)DeviceDropsNow();  // the last figures, for the final counters line
  if (tunnel_) (void)tunnel_->Close();
  // Only after the tunnel is closed: that is what ends the reader's blocking read, and joining
  // earlier could wait without end.
  if (reader_task_.joinable()) reader_task_.join();

  {
    // No loop or reader thread runs any more, so nothing can add a session or a route behind this.
    std::lock_guard lock(mutex_);
    sessions_.clear();
    admission_.Clear();
    router_.Clear();
  }
  // The loops have stopped: what they still hold goes here, without a close message.
  for (auto& loop : loops_) loop->DropSessions();
  if (accounting_) accounting_->Stop();  // the Stop records of the tunnels just closed
  // Without a listener the start failed before any client could connect, and there is nothing to
  // report.
  if (listener_) LogCounters();
  log::Info("server stopped");
}

}  // namespace vexlo::server
