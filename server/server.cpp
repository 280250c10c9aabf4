// Server: device and listener set-up, open decisions, relaying by destination, and stop.
#include "server/server.h"

#include <algorithm>

#include "common/log/log.h"
#include "server/packets.h"
#include "server/users.h"

namespace vexlo::server {

namespace ste = simpletunnelext;
using Clock = std::chrono::steady_clock;

Result<std::unique_ptr<Server>> Server::Start(ServerOptions options, SslCtxPtr tls,
                                              tun::TunnelEnvironment environment) {
  const tun::IPv4Address own = options.ServerAddress();
  auto pool = AddressPool::New(options.pool, own);
  if (!pool) return pool.error();
  std::unique_ptr<Server> server(new Server(std::move(options), std::move(tls), std::move(*pool)));
  const ServerOptions& o = server->options_;

  auto tunnel = tun::Tunnel::New(own, own, o.pool.mask, std::move(environment));
  if (!tunnel) return Wrap("open tun device: ", tunnel.error());
  server->tunnel_ = std::move(*tunnel);
  if (Error e = server->tunnel_->SetMTU(o.mtu)) return Wrap("set tun mtu: ", e);

  auto listener = net::TcpListener::Listen(o.listen_host, o.listen_port);
  if (!listener) return Wrap("listen: ", listener.error());
  server->listener_ = std::move(*listener);

  log::Info("tun device " + server->tunnel_->Name() + " up with address " + tun::CidrText(own, o.pool.mask) +
            ", mtu " + std::to_string(o.mtu));
  log::Info("listening on " + server->listener_->Address() + ", protocol version " +
            std::to_string(o.protocol_version));
  if (o.refuse_code != 0) log::Warn("refusing every tunnel with code ", o.refuse_code);
  if (o.close_after.count() > 0) log::Warn("closing every tunnel after ", o.close_after.count(), " seconds");
  if (o.close_on_open) log::Warn("answering every open request with a close message");

  server->tunnel_->StartBuffering();
  server->reader_task_ = std::jthread([s = server.get()] { s->ReaderTask(); });
  server->accept_task_ = std::jthread([s = server.get()] { s->AcceptTask(); });
  return server;
}

Server::Server(ServerOptions options, SslCtxPtr tls, AddressPool pool)
    : options_(std::move(options)), tls_(std::move(tls)), pool_(std::move(pool)) {}

Server::~Server() { Stop(); }

std::size_t Server::OpenTunnels() const {
  std::lock_guard lock(mutex_);
  return routes_.size();
}

void Server::AcceptTask() {
  while (!stopping_.load()) {
    auto socket = listener_->AcceptSocket(Clock::now() + std::chrono::seconds(1));
    Reap();
    if (!socket) {
      if (socket.error().Is(net::ErrTimeout) || stopping_.load()) continue;
      log::Error("accept error: ", socket.error());
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    std::string remote = net::detail::PeerAddress(*socket);
    std::shared_ptr<ClientSession> session;
    {
      std::lock_guard lock(mutex_);
      std::uint64_t id = next_id_++;
      session = std::make_shared<ClientSession>(
          static_cast<ClientHost&>(*this), tls_.get(), SessionSettings{options_.protocol_version, options_.close_after, options_.close_on_open}, id, *socket, remote);
      clients_[id] = session;
    }
    log::Debug("connection from ", remote);
    session->Start();
  }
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
    for (auto& [id, session] : clients_) sessions.push_back(session);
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
  auto refuse = [&](std::int64_t code) {
    result.ResultCode = static_cast<ste::TunnelOpenResult>(code);
    return decision;
  };

  // A name that could not be in the users file is not echoed into the log.
  const bool printable = ValidUserName(open.Username);
  const std::string who = (printable ? "user " + open.Username : std::string("an invalid user name")) + " from " +
                          session.Remote();
  if (options_.refuse_code != 0) {
    log::Warn("refusing tunnel for " + who + " with code ", options_.refuse_code);
    return refuse(options_.refuse_code);
  }
  if (open.TunnelType != ste::TunnelLayerIP) {
    log::Warn("refusing tunnel for " + who + ": unsupported tunnel type ", open.TunnelType);
    return refuse(kResultUnsupportedTunnel);
  }
  auto users = UserDatabase::Load(options_.users_file);
  if (!users) {
    log::Error("error reading users file: ", users.error());
    return refuse(kResultAuthenticationFailed);
  }
  if (!printable || !users->Check(open.Username, open.Password)) {
    log::Warn("authentication failed for " + who);
    return refuse(kResultAuthenticationFailed);
  }

  std::lock_guard lock(mutex_);
  if (stopping_.load()) return refuse(kResultNoAddress);
  if (device_error_) {
    log::Warn("refusing tunnel for " + who + ": the tun device cannot be read: ", device_error_);
    return refuse(kResultDeviceFailed);
  }
  auto address = pool_.Allocate();
  if (!address) {
    log::Warn("address pool exhausted, refusing tunnel for " + who);
    return refuse(kResultNoAddress);
  }
  routes_[address->ToUint32()] = session.shared_from_this();
  decision.address = *address;

  ste::TunnelConfiguration& config = result.Configuration;
  config.IPv4.Address = address->String();
  config.IPv4.Netmask = options_.pool.mask.String();
  config.IPv4.ServerAddress = options_.ServerAddress().String();
  config.IPv4.Routes = options_.routes;
  config.IPv4.ExcludedRoutes = options_.excluded_routes;
  config.DNS.Servers = options_.dns_servers;
  config.DNS.SearchDomains = options_.search_domains;
  config.MTU = options_.mtu;
  log::Info("tunnel opened for " + who + ": address " + address->String());
  return decision;
}

Error Server::WriteToDevice(std::span<const std::span<const std::uint8_t>> packets) {
  return tunnel_->WritePackets(packets);
}

void Server::Finished(ClientSession& session) {
  std::lock_guard lock(mutex_);
  if (auto address = session.Address()) {
    auto it = routes_.find(address->ToUint32());
    if (it != routes_.end() && it->second.get() == &session) {
      routes_.erase(it);
      pool_.Release(*address);
    }
  }
  finished_.push_back(session.Id());
}

void Server::Reap() {
  std::vector<std::shared_ptr<ClientSession>> done;
  {
    std::lock_guard lock(mutex_);
    for (std::uint64_t id : finished_) {
      auto it = clients_.find(id);
      if (it == clients_.end()) continue;
      done.push_back(std::move(it->second));
      clients_.erase(it);
    }
    finished_.clear();
  }
  for (auto& session : done) session->Detach();  // joins their tasks, without the lock
}

void Server::Stop() {
  std::lock_guard stop_lock(stop_mutex_);
  if (stopping_.exchange(true)) return;
  log::Info("server stopping");
  if (listener_) listener_->Close();
  if (accept_task_.joinable()) accept_task_.join();

  std::vector<std::shared_ptr<ClientSession>> sessions;
  {
    std::lock_guard lock(mutex_);
    for (auto& [id, session] : clients_) sessions.push_back(session);
  }
  // One bound for all: a client that reads nothing holds up its own close message only, and
  // only until the common deadline.
  const auto close_by = Clock::now() + ste::SimpleTunnelExtProtocol::kCloseMessageTimeout;
  for (auto& session : sessions) session->Shutdown(close_by);

  if (tunnel_) (void)tunnel_->Close();
  if (reader_task_.joinable()) reader_task_.join();

  sessions.clear();
  {
    std::lock_guard lock(mutex_);
    sessions.reserve(clients_.size());
    for (auto& [id, session] : clients_) sessions.push_back(std::move(session));
    clients_.clear();
    routes_.clear();
    finished_.clear();
  }
  for (auto& session : sessions) session->Detach();
  sessions.clear();
  log::Info("server stopped");
}

}  // namespace vexlo::server
