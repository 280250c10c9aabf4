// Server: device and listener set-up, admission within the limits, open decisions, relaying
// by destination, housekeeping and stop.
#include "server/server.h"

#include <sys/resource.h>

#include <algorithm>
#include <exception>
#include <system_error>

#include "common/log/log.h"
#include "server/packets.h"
#include "server/user_config.h"
#include "server/users.h"

namespace vexlo::server {

namespace ste = simpletunnelext;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

constexpr std::chrono::seconds kCountersInterval{60};
// How often the CRL file is looked at for changes that close running tunnels.
constexpr std::chrono::seconds kRevocationInterval{1};
// Keys the rate windows may hold at once; beyond that, new keys are refused until windows pass.
constexpr std::size_t kMaxLimiterKeys = 16384;
constexpr milliseconds kAcceptBackoffFirst{10};
constexpr milliseconds kAcceptBackoffMost{1000};

std::string FaultText(std::exception_ptr fault) {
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
      return stopping ? RadiusTerminateCause::kNasReboot : RadiusTerminateCause::kAdminReset;
    case ClientSession::EndCause::kLost: break;
  }
  return RadiusTerminateCause::kLostCarrier;
}

}  // namespace

Result<std::unique_ptr<Server>> Server::Start(ServerOptions options, SslCtxPtr tls,
                                              tun::TunnelEnvironment environment, SetUpDone set_up) {
  FitDescriptorLimit(options);
  const net::IPv4Address own = options.ServerAddress();
  auto pool = AddressPool::New(options.pool, own);
  if (!pool) return pool.error();
  if (Error e = ReserveFixedAddresses(options, *pool)) return e;
  std::unique_ptr<Server> server(new Server(std::move(options), std::move(tls), std::move(*pool)));
  const ServerOptions& o = server->options_;

  auto tunnel = tun::Tunnel::New(own, own, o.pool.mask, std::move(environment));
  if (!tunnel) return Wrap("open tun device: ", tunnel.error());
  server->tunnel_ = std::move(*tunnel);
  if (Error e = server->tunnel_->SetMTU(o.mtu)) return Wrap("set tun mtu: ", e);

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
            std::to_string(o.protocol_version));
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

  server->tunnel_->StartBuffering();
  try {
    server->housekeeping_task_ = std::jthread([s = server.get()] { s->HousekeepingTask(); });
    server->reader_task_ = std::jthread([s = server.get()] {
      try {
        s->ReaderTask();
      } catch (...) {
        log::Error("device reader failed: ", FaultText(std::current_exception()));
      }
    });
    server->accept_task_ = std::jthread([s = server.get()] { s->AcceptTask(); });
  } catch (const std::system_error& e) {
    return Error::New(std::string("cannot start the server's tasks: ") + e.what());
  }
  return server;
}

Server::Server(ServerOptions options, SslCtxPtr tls, AddressPool pool)
    : options_(std::move(options)),
      closed_peers_(options_.client_to_client
                        ? std::nullopt
                        : std::optional<PeerAddresses>(PeerAddresses{
                              options_.pool.address.ToUint32() & options_.pool.mask.ToUint32(),
                              options_.pool.mask.ToUint32(), options_.ServerAddress().ToUint32()})),
      tls_(std::move(tls)),
      revocation_(RevocationListOf(tls_.get())),
      pool_(std::move(pool)),
      logins_by_user_(options_.logins_per_user, kMaxLimiterKeys),
      logins_by_source_(options_.logins_per_source, kMaxLimiterKeys),
      log_lines_(options_.log_lines_per_client, kMaxLimiterKeys) {}

Server::~Server() { Stop(); }

std::size_t Server::OpenTunnels() const {
  std::lock_guard lock(mutex_);
  return routes_.size();
}

CounterSnapshot Server::Snapshot() const {
  CounterSnapshot s;
  s.Add(counters_);
  s.login_queue = logins_ ? logins_->Waiting() : 0;
  s.login_checks = logins_ ? logins_->Running() : 0;
  s.login_workers_held = logins_ ? logins_->Overdue() : 0;
  std::lock_guard lock(mutex_);
  s.sessions = routes_.size();
  s.connected = connected_;
  s.handshakes = handshaking_.size() + evicting_;
  s.clients = clients_.size();
  s.addresses = pool_.InUse();
  return s;
}

void Server::LogCounters() const { log::InfoWithFields("counters", Snapshot().Fields()); }

void Server::SetOpenHook(OpenHook hook) {
  std::lock_guard lock(mutex_);
  open_hook_ = std::move(hook);
}

Server::OpenHook Server::Hook() const {
  std::lock_guard lock(mutex_);
  return open_hook_;
}

void Server::AcceptTask() {
  milliseconds backoff{0};
  std::uint64_t failures = 0;
  while (!stopping_.load()) {
    net::detail::SocketHandle accepted = net::detail::kInvalidSocket;
    bool handed = false;
    try {
      auto socket = listener_->AcceptSocket(Clock::now() + std::chrono::seconds(1));
      if (!socket) {
        if (socket.error().Is(net::ErrTimeout) || stopping_.load()) continue;
        // Out of descriptors or memory: the connection stays in the backlog. Try again later,
        // more slowly each time, and say so once.
        counters_.accept_errors.fetch_add(1);
        if (failures++ == 0) log::Warn("accept error: ", socket.error(), "; retrying with back-off");
        backoff = backoff.count() == 0 ? kAcceptBackoffFirst : std::min(backoff * 2, kAcceptBackoffMost);
        stop_context_.WaitFor(backoff);
        continue;
      }
      accepted = *socket;
      if (failures > 0) {
        log::Info("accepting again after ", failures, " failed accepts");
        failures = 0;
        backoff = milliseconds(0);
      }
      Admit(accepted, handed);
    } catch (...) {
      if (accepted != net::detail::kInvalidSocket && !handed) net::detail::CloseSocket(accepted);
      counters_.Refused(Refusal::kResources);
      log::Error("accept task: ", FaultText(std::current_exception()));
    }
  }
}

void Server::Admit(net::detail::SocketHandle socket, bool& handed) {
  const std::string remote = net::detail::PeerAddress(socket);
  const std::string source = SourceKey(remote);
  std::optional<Refusal> refusal;
  std::shared_ptr<ClientSession> session;
  std::shared_ptr<ClientSession> evicted;
  {
    std::lock_guard lock(mutex_);
    auto by_source = handshakes_by_source_.find(source);
    // A handshake ended to make room holds its descriptor a moment longer; as many as there
    // are slots may be ending at once, no more.
    const bool may_evict = evicting_ < options_.max_handshakes;
    if (connected_ >= options_.max_sessions) {
      refusal = Refusal::kSessions;
    } else if (by_source != handshakes_by_source_.end() && by_source->second >= options_.max_handshakes_per_source) {
      // The source's own longest-waiting handshake makes room, one that has sent nothing first:
      // many users may share one address, and a client that speaks TLS must get in.
      if (std::optional<std::uint64_t> victim = may_evict ? SourceVictim(source) : std::nullopt) {
        evicted = Evict(*victim);
      } else {
        refusal = Refusal::kHandshakesPerSource;
      }
    } else if (handshaking_.size() >= options_.max_handshakes) {
      // The handshake that has waited longest makes room.
      if (!may_evict || handshaking_.empty()) {
        refusal = Refusal::kHandshakes;
      } else {
        evicted = Evict(*handshaking_.begin());
      }
    }
    if (!refusal) {
      const std::uint64_t id = next_id_++;
      SessionSettings settings{options_.protocol_version, options_.close_after, options_.close_on_open,
                               options_.handshake_timeout, closed_peers_};
      session = std::make_shared<ClientSession>(static_cast<ClientHost&>(*this), tls_.get(), settings, counters_, id,
                                                socket, remote);
      handed = true;
      Client& client = clients_[id];
      client.session = session;
      client.source = source;
      handshaking_.insert(id);
      ++handshakes_by_source_[source];
    }
  }
  if (evicted) {
    counters_.Refused(Refusal::kEvicted);
    evicted->Shutdown(Clock::now());
    LogRefusal(Refusal::kEvicted, evicted->Remote());
  }
  if (refusal) {
    counters_.Refused(*refusal);
    net::detail::CloseSocket(socket);
    handed = true;
    LogRefusal(*refusal, remote);
    return;
  }
  if (log::GetLevel() >= log::Level::kDebug && MayLogAbout(source)) log::Debug("connection from ", remote);
  if (!session->Start()) {
    counters_.Refused(Refusal::kResources);
    LogRefusal(Refusal::kResources, remote);
    Finished(*session);
  }
}

void Server::LogRefusal(Refusal reason, const std::string& remote) {
  std::uint64_t unlogged = 0;
  {
    std::lock_guard lock(refusal_log_mutex_);
    const auto now = Clock::now();
    if (now - last_refusal_line_ < std::chrono::seconds(1)) {
      ++refusals_unlogged_;
      return;
    }
    last_refusal_line_ = now;
    unlogged = std::exchange(refusals_unlogged_, 0);
  }
  std::string line = "refused connection from " + remote + ": " + std::string(RefusalText(reason));
  if (unlogged > 0) line += " (" + std::to_string(unlogged) + " more refused since the last such line)";
  log::Warn(std::move(line));
}

bool Server::MayLog(const ClientSession& session) { return MayLogAbout(session.Source()); }

bool Server::MayLogAbout(const std::string& source) {
  WindowLimiter::Decision decision;
  {
    std::lock_guard lock(limits_mutex_);
    decision = log_lines_.Allow(source, Clock::now());
  }
  if (decision.left_out > 0) {
    log::Warn(decision.left_out, " log lines about client ", source, " were left out in the last minute");
  }
  return decision.allowed;
}

void Server::SweepLimits() {
  std::vector<WindowLimiter::LeftOut> left_out;
  {
    std::lock_guard lock(limits_mutex_);
    const auto now = Clock::now();
    (void)logins_by_user_.Sweep(now);
    (void)logins_by_source_.Sweep(now);
    left_out = log_lines_.Sweep(now);
  }
  for (const auto& l : left_out) {
    log::Warn(l.count, " log lines about client ", l.key, " were left out in the last minute");
  }
}

std::optional<std::uint64_t> Server::SourceVictim(const std::string& source) const {
  std::optional<std::uint64_t> oldest;
  for (std::uint64_t id : handshaking_) {  // oldest first
    const Client& client = clients_.at(id);
    if (client.source != source) continue;
    if (client.session->HeardNothing()) return id;
    if (!oldest) oldest = id;
  }
  return oldest;
}

std::shared_ptr<ClientSession> Server::Evict(std::uint64_t id) {
  Client& victim = clients_.at(id);
  LeaveHandshake(id, victim);
  victim.evicted = true;
  ++evicting_;
  return victim.session;
}

void Server::LeaveHandshake(std::uint64_t id, Client& client) {
  handshaking_.erase(id);
  auto it = handshakes_by_source_.find(client.source);
  if (it != handshakes_by_source_.end() && --it->second == 0) handshakes_by_source_.erase(it);
}

bool Server::Established(ClientSession& session) {
  // The handshake may have met the lists just before a change that the sweep, which sees
  // this session's certificate only once it is set, could miss.
  if (revocation_ && revocation_->CheckDer(session.PeerCertificate()) == RevocationList::Verdict::kRevoked) {
    counters_.handshake_failures.fetch_add(1);
    if (MayLog(session)) log::Warn("refusing " + session.Remote() + ": its certificate is revoked");
    return false;
  }
  std::unique_lock lock(mutex_);
  auto it = clients_.find(session.Id());
  if (it == clients_.end()) return false;
  Client& client = it->second;
  // An ended handshake (evicted, or the server stopping) leaves its accounting to Finished.
  if (client.stage != Client::Stage::kHandshake || client.evicted || stopping_.load()) return false;
  LeaveHandshake(it->first, client);
  if (connected_ >= options_.max_sessions) {
    client.stage = Client::Stage::kLeft;
    lock.unlock();
    counters_.Refused(Refusal::kSessions);
    LogRefusal(Refusal::kSessions, session.Remote());
    return false;
  }
  client.stage = Client::Stage::kConnected;
  ++connected_;
  return true;
}

void Server::ReaderTask() {
  struct Delivery {
    std::shared_ptr<ClientSession> session;
    std::vector<tun::Packet> packets;
  };
  for (;;) {
    auto batch = tunnel_->ReadPackets();
    if (!batch) {
      DeviceFailed(batch.error());
      return;
    }
    if (batch->empty()) return;  // the device was closed
    std::vector<Delivery> deliveries;
    {
      std::lock_guard lock(mutex_);
      for (tun::Packet& packet : *batch) {
        auto destination = DestinationAddress(packet);
        if (!destination) continue;
        auto it = routes_.find(*destination);
        if (it == routes_.end()) continue;
        auto same = std::find_if(deliveries.begin(), deliveries.end(),
                                 [&](const Delivery& d) { return d.session == it->second; });
        if (same == deliveries.end()) same = deliveries.insert(deliveries.end(), Delivery{it->second, {}});
        same->packets.push_back(std::move(packet));
      }
    }
    for (Delivery& d : deliveries) (void)d.session->Deliver(std::move(d.packets));
  }
}

void Server::DeviceFailed(Error error) {
  log::Error("tun device cannot be read, closing every tunnel: ", error);
  std::vector<std::shared_ptr<ClientSession>> sessions;
  {
    std::lock_guard lock(mutex_);
    device_error_ = std::move(error);
    for (auto& [id, client] : clients_) sessions.push_back(client.session);
  }
  // Sessions still in their handshake stop there; the others get a close message, all within
  // one bound.
  const auto close_by = Clock::now() + ste::SimpleTunnelExtProtocol::kCloseMessageTimeout;
  for (auto& session : sessions) session->Shutdown(close_by);
}

OpenDecision Server::Open(ClientSession& session, const ste::TunnelMessage& open) {
  OpenDecision decision;
  ste::TunnelMessage& result = decision.result;
  result.Identifier = static_cast<std::int64_t>(session.Id());
  result.Command = ste::TunnelCommandOpenResult;
  result.TunnelType = ste::TunnelLayerIP;
  result.Version = options_.protocol_version;
  result.Options = 1;
  auto refuse = [&](std::int64_t code, std::optional<Refusal> reason) {
    if (reason) counters_.Refused(*reason);
    result.ResultCode = static_cast<ste::TunnelOpenResult>(code);
    return decision;
  };
  // A login the server cannot take now gets the close message instead of an open result:
  // every client takes that for an orderly close and tries again on its own schedule, while
  // a result code would end its attempts for good.
  auto not_now = [&](std::optional<Refusal> reason) {
    if (reason) counters_.Refused(*reason);
    decision.close = true;
    return decision;
  };

  // A name that could not be in the users file is not echoed into the log.
  const bool printable = ValidUserName(open.Username);
  const std::string who = (printable ? "user " + open.Username : std::string("an invalid user name")) + " from " +
                          session.Remote();
  auto log_not_now = [&](const std::string& why) {
    if (MayLog(session)) log::Warn("closing session of " + who + " before its open result: " + why);
  };
  if (options_.refuse_code != 0) {
    if (MayLog(session)) log::Warn("refusing tunnel for " + who + " with code ", options_.refuse_code);
    return refuse(options_.refuse_code, std::nullopt);
  }
  if (open.TunnelType != ste::TunnelLayerIP) {
    if (MayLog(session)) log::Warn("refusing tunnel for " + who + ": unsupported tunnel type ", open.TunnelType);
    return refuse(kResultUnsupportedTunnel, std::nullopt);
  }
  if (!printable) {
    if (MayLog(session)) log::Warn("authentication failed for " + who);
    return refuse(kResultAuthenticationFailed, Refusal::kAuthentication);
  }
  if (options_.match_cn && session.PeerCommonName() != open.Username) {
    if (MayLog(session)) log::Warn("authentication failed for " + who + ": the certificate is not the user's");
    return refuse(kResultAuthenticationFailed, Refusal::kCertificateName);
  }
  // Rates before the costly check. Only a name that the back end may hold gets a window of its
  // own: made-up names would fill the table and lock real users out.
  const bool known = login_backend_->Known(open.Username);
  std::optional<Refusal> limited;
  {
    std::lock_guard lock(limits_mutex_);
    const auto now = Clock::now();
    if (!logins_by_source_.Allow(session.Source(), now).allowed) {
      limited = Refusal::kLoginsPerSource;
    } else if (known && !logins_by_user_.Allow(open.Username, now).allowed) {
      limited = Refusal::kLoginsPerUser;
    }
  }
  if (limited) {
    log_not_now(std::string("too many logins this minute ") +
                (*limited == Refusal::kLoginsPerUser ? "for the user" : "from its address"));
    return not_now(limited);
  }
  // What a RADIUS server said besides yes: written by the worker before the waiter reads it.
  auto radius_answer = std::make_shared<RadiusAnswer>();
  LoginPool::CheckFn radius_check;
  if (options_.auth == ServerOptions::Auth::kRadius) {
    radius_check = [radius = radius_, radius_answer, station = CallingStation(session.Remote())](std::string_view user,
                                                                                       std::string_view password) {
      auto answer = radius->Authenticate(user, password, station);
      if (!answer) {
        log::Warn("radius login of user " + std::string(user) + " from " + station + ": ", answer.error());
        return false;
      }
      *radius_answer = *answer;
      return answer->accepted;
    };
  }
  const auto login_began = std::chrono::steady_clock::now();
  const LoginPool::Outcome login =
      logins_->Check(session.Source(), open.Username, open.Password, options_.login_wait, session.Ending(),
                     std::move(radius_check));
  if (login != LoginPool::Outcome::kCancelled) counters_.LoginTook(std::chrono::steady_clock::now() - login_began);
  switch (login) {
    case LoginPool::Outcome::kAccepted:
      break;
    case LoginPool::Outcome::kRejected:
      if (MayLog(session)) log::Warn("authentication failed for " + who);
      return refuse(kResultAuthenticationFailed, Refusal::kAuthentication);
    case LoginPool::Outcome::kBusy:
      log_not_now("no login worker was free in time, or its address or its user has its share of the queue");
      return not_now(Refusal::kLoginBusy);
    case LoginPool::Outcome::kTimedOut:  // a slow or hung back end: overload, not a refusal
      log_not_now("the password check did not end in time");
      return not_now(Refusal::kLoginBusy);
    case LoginPool::Outcome::kCancelled:  // the session or the server is ending
      return not_now(std::nullopt);
  }
  if (auto hook = Hook()) hook(session, OpenStage::kPasswordChecked, open);
  std::optional<UserConfig> own;
  if (!options_.user_config_dir.empty()) {
    auto read = ReadUserConfig(options_.user_config_dir, open.Username, UserConfigBounds{pool_, options_.mtu});
    if (!read) {
      if (MayLog(session)) log::Warn("refusing tunnel for " + who + ": ", read.error());
      return refuse(kResultNoAddress, Refusal::kUserConfig);
    }
    own = std::move(*read);
  }

  const std::string fingerprint = session.PeerFingerprint();
  const std::optional<net::IPv4Address> fixed = radius_answer->framed_address;
  std::optional<net::IPv4Address> address;
  std::optional<Refusal> refusal;
  AddressPool::Claim claim = AddressPool::Claim::kTaken;
  Error device_error;
  std::vector<std::shared_ptr<ClientSession>> replaced;
  {
    std::lock_guard lock(mutex_);
    if (stopping_.load()) return not_now(std::nullopt);
    device_error = device_error_;
    auto it = clients_.find(session.Id());
    // A session that ended during the login gets nothing: Finished has already run for it.
    if (it == clients_.end() || it->second.stage != Client::Stage::kConnected) return not_now(std::nullopt);
    // The same certificate and user again: the device has moved (a new network, a new
    // connection), and its older tunnel would hold a slot and an address until it timed out.
    if (!device_error && !options_.duplicate_certificates && !fingerprint.empty()) {
      for (auto& [id, client] : clients_) {
        if (id == it->first || !client.address || client.user != open.Username || client.fingerprint != fingerprint) {
          continue;
        }
        ReleaseTunnel(client);
        replaced.push_back(client.session);
      }
    }
    auto tunnels = tunnels_by_user_.find(open.Username);
    if (device_error) {
      // No tunnel could carry anything.
    } else if (tunnels != tunnels_by_user_.end() && tunnels->second >= options_.max_sessions_per_user) {
      refusal = Refusal::kSessionsPerUser;
    } else if (!(address = fixed ? (pool_.Take(*fixed) ? fixed : std::nullopt) : FixedOrFree(own, open.Username, claim))) {
      refusal = Refusal::kNoAddress;
    } else {
      Client& client = it->second;
      client.address = address;
      client.user = open.Username;
      client.fingerprint = fingerprint;
      ++tunnels_by_user_[open.Username];
      routes_[address->ToUint32()] = session.shared_from_this();
      // Under the lock, so that Finished cannot come between and leave the tunnel announced.
      if (accounting_) {
        accounting_->Opened(session.Id(), open.Username, CallingStation(session.Remote()), *address,
                            [weak = std::weak_ptr<ClientSession>(session.shared_from_this())] {
                              auto s = weak.lock();
                              return s ? s->Traffic() : TunnelTraffic{};
                            });
      }
    }
  }
  for (auto& old : replaced) {
    if (MayLog(session)) log::Info("closing the older tunnel of " + who + " (same certificate): " + old->Remote());
    old->Shutdown(Clock::now() + ste::SimpleTunnelExtProtocol::kCloseMessageTimeout);
  }
  if (device_error) {
    if (MayLog(session)) log::Warn("refusing tunnel for " + who + ": the tun device cannot be read: ", device_error);
    return refuse(kResultDeviceFailed, std::nullopt);
  }
  if (refusal == Refusal::kSessionsPerUser) {
    log_not_now("the user has its share of tunnels open");
    return not_now(refusal);
  }
  if (refusal == Refusal::kNoAddress && fixed) {
    if (MayLog(session)) {
      log::Warn("refusing tunnel for " + who + ": its RADIUS address " + fixed->String() +
                " is not a free address of the pool");
    }
    return refuse(kResultNoAddress, refusal);
  }
  if (refusal == Refusal::kNoAddress) {
    if (MayLog(session)) {
      if (claim == AddressPool::Claim::kTaken) {
        log::Warn("address pool exhausted, refusing tunnel for " + who);
      } else {
        const char* why = claim == AddressPool::Claim::kInUse            ? " is in use"
                          : claim == AddressPool::Claim::kReservedForOther ? " is reserved for another user"
                                                                           : " is not in the pool";
        log::Warn("refusing tunnel for " + who + ": its fixed address " + own->address->String() + why);
      }
    }
    return refuse(kResultNoAddress, refusal);
  }
  if (auto hook = Hook()) hook(session, OpenStage::kAddressAllocated, open);
  decision.address = *address;
  decision.session_timeout = radius_answer->session_timeout;

  ste::TunnelConfiguration& config = result.Configuration;
  config.IPv4.Address = address->String();
  config.IPv4.Netmask = options_.pool.mask.String();
  config.IPv4.ServerAddress = options_.ServerAddress().String();
  config.IPv4.Routes = options_.routes;
  config.IPv4.ExcludedRoutes = options_.excluded_routes;
  config.DNS.Servers = options_.dns_servers;
  config.DNS.SearchDomains = options_.search_domains;
  config.MTU = options_.mtu;
  if (own) ApplyUserConfig(*own, config);
  if (MayLog(session)) log::Info("tunnel opened for " + who + ": address " + address->String());
  return decision;
}

std::optional<net::IPv4Address> Server::FixedOrFree(const std::optional<UserConfig>& own, const std::string& user,
                                                    AddressPool::Claim& claim) {
  if (!options_.user_config_dir.empty() && !(own && own->address)) pool_.Unreserve(user);
  if (!own || !own->address) return pool_.Allocate();
  claim = pool_.TakeFixed(*own->address, user);
  if (claim != AddressPool::Claim::kTaken) return std::nullopt;
  return own->address;
}

Error Server::WriteToDevice(std::span<const std::span<const std::uint8_t>> packets) {
  return tunnel_->WritePackets(packets);
}

void Server::Finished(ClientSession& session) {
  std::lock_guard lock(mutex_);
  auto it = clients_.find(session.Id());
  if (it == clients_.end() || it->second.stage == Client::Stage::kDone) return;
  Client& client = it->second;
  if (client.stage == Client::Stage::kHandshake) {
    if (client.evicted) {
      --evicting_;
    } else {
      LeaveHandshake(it->first, client);
    }
  } else if (client.stage == Client::Stage::kConnected) {
    --connected_;
  }
  ReleaseTunnel(client);
  client.stage = Client::Stage::kDone;
  finished_.push_back(it->first);
  reap_wake_.notify_all();
}

void Server::ReleaseTunnel(Client& client) {
  if (!client.address) return;
  auto route = routes_.find(client.address->ToUint32());
  if (route != routes_.end() && route->second == client.session) routes_.erase(route);
  pool_.Release(*client.address);
  if (accounting_ && client.session) {
    accounting_->Closed(client.session->Id(), client.session->Traffic(),
                        EndCauseOf(client.session->Ended(), stopping_.load()));
  }
  auto tunnels = tunnels_by_user_.find(client.user);
  if (tunnels != tunnels_by_user_.end() && --tunnels->second == 0) tunnels_by_user_.erase(tunnels);
  client.address.reset();
}

void Server::Reap() {
  std::vector<std::shared_ptr<ClientSession>> done;
  {
    std::lock_guard lock(mutex_);
    for (std::uint64_t id : finished_) {
      auto it = clients_.find(id);
      if (it == clients_.end()) continue;
      done.push_back(std::move(it->second.session));
      clients_.erase(it);
    }
    finished_.clear();
  }
  for (auto& session : done) session->Detach();  // joins their tasks, without the lock
}

void Server::HousekeepingTask() {
  auto next_counters = Clock::now() + kCountersInterval;
  if (revocation_) revocation_seen_ = revocation_->Refresh();
  for (;;) {
    try {
      bool reap = false;
      {
        std::unique_lock lock(mutex_);
        const auto wake = revocation_ ? std::min(next_counters, Clock::now() + kRevocationInterval) : next_counters;
        reap_wake_.wait_until(lock, wake, [&] { return stopping_.load() || !finished_.empty(); });
        if (stopping_.load()) return;
        reap = !finished_.empty();
      }
      if (reap) Reap();
      if (revocation_) CloseRevoked();
      if (Clock::now() >= next_counters) {
        next_counters = Clock::now() + kCountersInterval;
        LogCounters();
        SweepLimits();
      }
    } catch (...) {
      log::Error("housekeeping task: ", FaultText(std::current_exception()));
    }
  }
}

void Server::CloseRevoked() {
  const std::uint64_t generation = revocation_->Refresh();
  if (generation == revocation_seen_) return;
  revocation_seen_ = generation;
  std::vector<std::shared_ptr<ClientSession>> sessions;
  {
    std::lock_guard lock(mutex_);
    // Handshakes too: one that has just ended may not have reached Established yet.
    for (auto& [id, client] : clients_) {
      if (client.stage == Client::Stage::kHandshake || client.stage == Client::Stage::kConnected) {
        sessions.push_back(client.session);
      }
    }
  }
  // Lists that cannot be used refuse new clients; the tunnels already open stay.
  const auto close_by = Clock::now() + ste::SimpleTunnelExtProtocol::kCloseMessageTimeout;
  for (auto& session : sessions) {
    if (revocation_->CheckDer(session->PeerCertificate()) != RevocationList::Verdict::kRevoked) continue;
    log::Warn("closing the tunnel of " + session->Remote() + ": its certificate is revoked");
    session->Shutdown(close_by);
  }
}

void Server::Stop() {
  std::lock_guard stop_lock(stop_mutex_);
  if (stopping_.exchange(true)) return;
  log::Info("server stopping");
  {
    std::lock_guard lock(mutex_);  // a waiter between its check and its wait sees the change
  }
  reap_wake_.notify_all();
  stop_context_.Cancel();
  if (listener_) listener_->Close();
  if (accept_task_.joinable()) accept_task_.join();

  std::vector<std::shared_ptr<ClientSession>> sessions;
  {
    std::lock_guard lock(mutex_);
    for (auto& [id, client] : clients_) sessions.push_back(client.session);
  }
  // One bound for all: a client that reads nothing holds up its own close message only, and
  // only until the common deadline.
  const auto close_by = Clock::now() + ste::SimpleTunnelExtProtocol::kCloseMessageTimeout;
  for (auto& session : sessions) session->Shutdown(close_by);
  // Logins still waiting were cancelled by the shutdowns; checks under way end by themselves.
  if (logins_) logins_->Stop();

  if (tunnel_) (void)tunnel_->Close();
  if (reader_task_.joinable()) reader_task_.join();
  if (housekeeping_task_.joinable()) housekeeping_task_.join();

  sessions.clear();
  {
    std::lock_guard lock(mutex_);
    sessions.reserve(clients_.size());
    for (auto& [id, client] : clients_) sessions.push_back(std::move(client.session));
    clients_.clear();
    routes_.clear();
    finished_.clear();
  }
  for (auto& session : sessions) session->Detach();
  sessions.clear();
  if (accounting_) accounting_->Stop();  // the Stop records of the tunnels just closed
  if (listener_) LogCounters();
  log::Info("server stopped");
}

}  // namespace vexlo::server
