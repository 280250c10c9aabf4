// ClientSession: handshake, open handling, packets in both directions, and the end of a client.
#include "server/client_session.h"

#include "common/log/log.h"
#include "common/net/tls_conn.h"
#include "server/packets.h"

namespace vexlo::server {

namespace ste = simpletunnelext;
using Clock = std::chrono::steady_clock;

ClientSession::ClientSession(ClientHost& host, SSL_CTX* tls, SessionSettings settings, std::uint64_t id,
                             net::detail::SocketHandle socket, std::string remote)
    : host_(host), tls_(tls), settings_(settings), id_(id), socket_(socket), remote_(std::move(remote)) {}

ClientSession::~ClientSession() { Detach(); }

void ClientSession::Detach() {
  {
    std::unique_lock lock(callback_mutex_);
    detached_ = true;
    callback_done_.wait(lock, [&] { return inside_ == 0; });
  }
  outbound_.Close();
  stop_.RequestStop();
  std::lock_guard lock(join_mutex_);
  if (task_.joinable()) task_.join();
  // The task is gone, so the protocol session is settled: closed, or never made.
  if (auto protocol = Protocol()) {
    protocol->Close(Error());
    protocol->Join();
  }
}

bool ClientSession::Enter() {
  std::lock_guard lock(callback_mutex_);
  if (detached_) return false;
  ++inside_;
  return true;
}

void ClientSession::Leave() {
  std::lock_guard lock(callback_mutex_);
  if (--inside_ == 0) callback_done_.notify_all();
}

void ClientSession::Start() { task_ = std::thread([this] { Run(); }); }

std::shared_ptr<ste::SimpleTunnelExtProtocol> ClientSession::Protocol() const {
  std::lock_guard lock(mutex_);
  return protocol_;
}

std::optional<tun::IPv4Address> ClientSession::Address() const {
  std::lock_guard lock(mutex_);
  return address_;
}

void ClientSession::Shutdown(Clock::time_point close_by) {
  std::shared_ptr<ste::SimpleTunnelExtProtocol> protocol;
  {
    std::lock_guard lock(mutex_);
    shutdown_ = true;
    protocol = protocol_;
  }
  stop_.RequestStop();
  if (protocol) protocol->CloseBy(Error(), close_by);
}

bool ClientSession::Deliver(std::vector<tun::Packet> batch) {
  if (!open_.load() || batch.empty()) return false;
  if (outbound_.TrySend(std::move(batch))) return true;
  dropped_.fetch_add(1);
  return false;
}

void ClientSession::Run() {
  // Finished is called from here only before any protocol task exists, and Detach joins this
  // task before the host goes away.
  auto conn = net::TlsConn::ServerHandshake(socket_, tls_, Clock::now() + kHandshakeTimeout, stop_.Token());
  if (!conn) {
    log::Warn("tls handshake failed with " + remote_ + ": ", conn.error());
    host_.Finished(*this);
    return;
  }
  log::Info("client connected: " + remote_ + " (" + (*conn)->Version() + ", " + (*conn)->Cipher() + ")");
  auto protocol = ste::SimpleTunnelExtProtocol::New({}, kServerRole);
  protocol->SetConnection(*conn);
  protocol->SetProcessor(weak_from_this());
  {
    std::lock_guard lock(mutex_);
    if (!shutdown_) protocol_ = protocol;
  }
  if (!Protocol()) {
    (*conn)->Close();
    host_.Finished(*this);
    return;
  }
  (void)protocol->Start();
  Relay(*protocol);
}

void ClientSession::Relay(ste::SimpleTunnelExtProtocol& protocol) {
  for (;;) {
    std::optional<Clock::time_point> close_at;
    {
      std::lock_guard lock(mutex_);
      close_at = close_at_;
    }
    sync::RecvStatus status = sync::RecvStatus::kTimeout;
    auto batch = outbound_.RecvUntil(close_at.value_or(Clock::now() + std::chrono::hours(1)), &status);
    if (status == sync::RecvStatus::kClosed) return;
    if (batch && !batch->empty()) {
      if (Error e = SendPackets(protocol, std::move(*batch))) {
        if (!protocol.Active()) return;
        log::Error("error sending packets to client: ", e);
        protocol.Close(e);
        return;
      }
    }
    if (close_at && Clock::now() >= *close_at) {
      if (open_.load()) {
        log::Info("closing tunnel of " + remote_ + " after " +
                  std::to_string(settings_.close_after.count()) + " seconds");
      } else {
        log::Info("closing refused session of " + remote_);
      }
      protocol.Close(Error());
      return;
    }
  }
}

Error ClientSession::SendPackets(ste::SimpleTunnelExtProtocol& protocol, std::vector<tun::Packet> batch) {
  ste::TunnelMessage message;
  message.Identifier = static_cast<std::int64_t>(id_);
  message.Command = ste::TunnelCommandPackets;
  message.Packets.reserve(batch.size());
  for (tun::Packet& packet : batch) message.Packets.push_back(ste::MakePacket(std::move(packet)));
  if (settings_.protocol_version == 0) {
    message.Protocols.assign(message.Packets.size(), 2);
  } else {
    message.Options = 1;
  }
  std::lock_guard order(order_mutex_);
  return protocol.Send(message);
}

Error ClientSession::ProcessMessage(const ste::TunnelMessage& message) {
  auto protocol = Protocol();
  if (!protocol || !Enter()) return Error();
  struct Guard {
    ClientSession* self;
    ~Guard() { self->Leave(); }
  } guard{this};
  switch (message.Command) {
    case ste::TunnelCommandOpen:
      return HandleOpen(*protocol, message);
    case ste::TunnelCommandClose:
      log::Info("client requested tunnel close: " + remote_);
      protocol->Close(Error());
      return Error();
    case ste::TunnelCommandPackets:
      return HandlePackets(message);
    case ste::TunnelCommandPing:
      log::Debug("received a ping from ", remote_);
      return Error();
    default:
      log::Error("unknown tunnel command: ", message.Command);
      return Error();
  }
}

Error ClientSession::HandleOpen(ste::SimpleTunnelExtProtocol& protocol, const ste::TunnelMessage& open) {
  {
    std::lock_guard lock(mutex_);
    if (answered_) {
      log::Warn("ignoring repeated open request from " + remote_);
      return Error();
    }
    answered_ = true;
  }
  if (settings_.close_on_open) {
    log::Info("closing session of " + remote_ + " instead of answering its open request");
    protocol.Close(Error());
    return Error();
  }
  OpenDecision decision = host_.Open(*this, open);
  const bool accepted = decision.result.ResultCode == ste::TunnelOpenResultSuccess && decision.address;
  {
    std::lock_guard lock(mutex_);
    address_ = decision.address;
    user_ = open.Username;
    if (accepted && settings_.close_after.count() > 0) {
      close_at_ = Clock::now() + settings_.close_after;
    } else if (!accepted) {
      close_at_ = Clock::now() + kRefusedGrace;
    }
  }
  {
    // Packets may be queued as soon as open_ is set; the order lock keeps them behind the
    // open result on the wire.
    std::lock_guard order(order_mutex_);
    if (accepted) open_.store(true);
    if (Error e = protocol.Send(decision.result)) return e;
  }
  // Wakes the session's task so that it sees its new deadline.
  (void)outbound_.TrySend({});
  return Error();
}

Error ClientSession::HandlePackets(const ste::TunnelMessage& message) {
  auto address = Address();
  if (!open_.load() || !address) {
    log::Debug("dropping packets from " + remote_ + " before its tunnel is open");
    return Error();
  }
  // Only packets from the client's own tunnel address go on; anything else would let one
  // client speak for another address.
  const std::uint32_t own = address->ToUint32();
  std::vector<std::span<const std::uint8_t>> accepted;
  accepted.reserve(message.Packets.size());
  for (const ste::Packet& packet : message.Packets) {
    auto source = SourceAddress(packet.bytes());
    if (source && *source == own) {
      accepted.push_back(packet.bytes());
    } else if (dropped_.fetch_add(1) % 1000 == 0) {
      log::Debug("dropping packet with a foreign source address from " + remote_);
    }
  }
  if (accepted.empty()) return Error();
  return host_.WriteToDevice(accepted);
}

void ClientSession::OnClose(Error err) {
  if (err) {
    log::Info("client session ended: " + remote_ + ": ", err);
  } else {
    log::Info("client session closed: " + remote_);
  }
  open_.store(false);
  if (Enter()) {
    host_.Finished(*this);
    Leave();
  }
  outbound_.Close();
}

}  // namespace vexlo::server
