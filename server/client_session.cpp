// ClientSession: handshake, open handling, packets in both directions, and the end of a client.
#include "server/client_session.h"

#include <linux/tcp.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <sys/socket.h>

#include <cstddef>
#include <exception>
#include <system_error>

#include "common/log/log.h"
#include "common/net/tls_conn.h"
#include "server/limits.h"
#include "server/packets.h"

namespace vexlo::server {

namespace ste = simpletunnelext;
using Clock = std::chrono::steady_clock;

namespace {

Error FaultError(std::exception_ptr fault) {
  try {
    std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    return Error::New(std::string("client session task failed: ") + e.what());
  } catch (...) {
    return Error::New("client session task failed: unknown fault");
  }
}

// The receive task owns the decoded open message and the frame it came in; the processor sees
// them through const references only, but neither object is itself const. Once the login is
// over the credentials in both are overwritten, so that they do not linger in memory.
void WipeOpenSecrets(const ste::TunnelMessage& open) {
  for (const std::string* secret : {&open.Password, &open.Token}) {
    auto& text = const_cast<std::string&>(*secret);
    if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
  }
  if (open.frame && !open.frame->empty()) {
    auto& body = const_cast<std::vector<std::uint8_t>&>(*open.frame);
    OPENSSL_cleanse(body.data(), body.size());
  }
}

}  // namespace

ClientSession::ClientSession(ClientHost& host, SSL_CTX* tls, SessionSettings settings, Counters& counters,
                             std::uint64_t id, net::detail::SocketHandle socket, std::string remote)
    : host_(host),
      tls_(tls),
      settings_(settings),
      counters_(counters),
      id_(id),
      socket_(socket),
      remote_(std::move(remote)),
      source_(SourceKey(remote_)) {}

ClientSession::~ClientSession() {
  Detach();
  if (!started_) net::detail::CloseSocket(socket_);
}

void ClientSession::Detach() {
  {
    std::unique_lock lock(callback_mutex_);
    detached_ = true;
    callback_done_.wait(lock, [&] { return inside_ == 0; });
  }
  outbound_.Batches().Close();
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

bool ClientSession::Start() {
  std::lock_guard lock(join_mutex_);
  try {
    task_ = std::thread([this] { Run(); });
  } catch (const std::system_error&) {
    net::detail::CloseSocket(socket_);
    started_ = true;  // the socket is closed; nothing is left to close
    return false;
  }
  started_ = true;
  return true;
}

std::shared_ptr<ste::SimpleTunnelExtProtocol> ClientSession::Protocol() const {
  std::lock_guard lock(mutex_);
  return protocol_;
}

std::optional<tun::IPv4Address> ClientSession::Address() const {
  std::lock_guard lock(mutex_);
  return address_;
}

std::string ClientSession::PeerCommonName() const {
  std::lock_guard lock(mutex_);
  return peer_name_;
}

SessionFacts ClientSession::Facts() const {
  SessionFacts facts;
  facts.id = id_;
  facts.remote = remote_;
  facts.bytes_in = bytes_in_.load(std::memory_order_relaxed);
  facts.packets_in = packets_in_.load(std::memory_order_relaxed);
  facts.bytes_out = bytes_out_.load(std::memory_order_relaxed);
  facts.packets_out = packets_out_.load(std::memory_order_relaxed);
  std::lock_guard lock(mutex_);
  facts.user = user_;
  facts.common_name = peer_name_;
  facts.address = address_;
  facts.tls_version = tls_version_;
  facts.tls_cipher = tls_cipher_;
  facts.connected_since = opened_at_;
  return facts;
}

std::vector<std::uint8_t> ClientSession::PeerCertificate() const {
  std::lock_guard lock(mutex_);
  return peer_certificate_;
}

std::string ClientSession::PeerFingerprint() const {
  std::lock_guard lock(mutex_);
  return peer_fingerprint_;
}

bool ClientSession::HeardNothing() const {
  tcp_info info{};
  socklen_t size = sizeof info;
  if (getsockopt(socket_, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return false;
  // A kernel too old to count received bytes leaves the field out.
  if (size < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received) return false;
  return info.tcpi_bytes_received == 0;
}

TunnelTraffic ClientSession::Traffic() const {
  return TunnelTraffic{bytes_in_.load(), bytes_out_.load(), packets_in_.load(), packets_out_.load()};
}

void ClientSession::Shutdown(Clock::time_point close_by) {
  open_.store(false);
  auto lost = EndCause::kLost;
  end_cause_.compare_exchange_strong(lost, EndCause::kShutdown);
  std::shared_ptr<ste::SimpleTunnelExtProtocol> protocol;
  {
    std::lock_guard lock(mutex_);
    shutdown_ = true;
    protocol = protocol_;
  }
  stop_.RequestStop();
  if (protocol) protocol->CloseBy(Error(), close_by);
}

bool OutboundQueue::Deliver(std::vector<tun::Packet> batch, std::chrono::milliseconds wait,
                            const sync::StopToken& stop) {
  if (behind_ && batches_.Size() > batches_.Capacity() / 2) return batches_.TrySend(std::move(batch));
  const bool queued = batches_.SendUntil(std::move(batch), Clock::now() + wait, stop);
  behind_ = !queued;
  return queued;
}

bool ClientSession::Deliver(std::vector<tun::Packet> batch) {
  if (batch.empty()) return false;
  const std::size_t count = batch.size();
  if (!open_.load()) {
    counters_.dropped_out.fetch_add(count);
    return false;
  }
  counters_.shed_at_entrance.fetch_add(entrance_.Admit(batch));
  if (batch.empty()) return true;  // all shed at the tunnel's entrance
  if (std::optional<bool> sent = SendDirect(batch)) return *sent;
  in_flight_.fetch_add(1);
  const bool queued = outbound_.Deliver(std::move(batch), kDeliverWait, stop_.Token());
  if (!queued) {
    in_flight_.fetch_sub(1);
    counters_.dropped_out.fetch_add(count);
  }
  return queued;
}

std::optional<bool> ClientSession::SendDirect(std::vector<tun::Packet>& batch) {
  std::size_t payload = 0;
  for (const tun::Packet& packet : batch) payload += packet.size();
  if (payload > kDirectSendLimit || in_flight_.load() != 0) return std::nullopt;
  auto protocol = Protocol();
  if (!protocol) return std::nullopt;
  std::unique_lock order(order_mutex_, std::try_to_lock);
  if (!order.owns_lock()) return std::nullopt;
  const std::size_t count = batch.size();
  std::uint64_t bytes = 0;
  ste::TunnelMessage message = PacketsMessage(batch, bytes);
  auto sent = protocol->TrySend(message);
  if (sent && !*sent) {
    // Not written: the batch goes through the queue after all.
    batch.clear();
    for (const ste::Packet& packet : message.Packets) batch.emplace_back(packet.bytes().begin(), packet.bytes().end());
    return std::nullopt;
  }
  Error err = sent ? Error() : sent.error();
  CountSent(err, count, bytes);
  if (err) {
    // Closing may wait; that is the session's task's job, not the device reader's.
    {
      std::lock_guard lock(mutex_);
      if (!direct_failure_) direct_failure_ = err;
    }
    (void)outbound_.Batches().TrySend({});
  }
  return !err;
}

void ClientSession::Run() {
  try {
    RunSession();
  } catch (...) {
    Error fault = FaultError(std::current_exception());
    log::Error("client session of " + remote_ + ": ", fault);
    // The protocol session, once there is one, tells the host through OnClose; the host
    // ignores a second Finished.
    if (auto protocol = Protocol()) {
      protocol->Close(fault);
    } else {
      host_.Finished(*this);
    }
  }
}

void ClientSession::RunSession() {
  // Finished is called from here only before any protocol task exists, and Detach joins this
  // task before the host goes away.
  log::Debug("tunnel connection of " + remote_ + " tuned: ", net::TuneTunnelSocket(socket_).String());
  auto conn = net::TlsConn::ServerHandshake(socket_, tls_, Clock::now() + settings_.handshake_timeout, stop_.Token());
  if (!conn) {
    // A handshake ended by the server (to make room, or at stop) is counted where it was ended.
    if (!stop_.StopRequested()) {
      counters_.handshake_failures.fetch_add(1);
      if (host_.MayLog(*this)) log::Warn("tls handshake failed with " + remote_ + ": ", conn.error());
    }
    host_.Finished(*this);
    return;
  }
  {
    std::lock_guard lock(mutex_);
    peer_name_ = (*conn)->PeerCommonName();
    peer_certificate_ = (*conn)->PeerCertificate();
    peer_fingerprint_ = (*conn)->PeerFingerprint();
    tls_version_ = (*conn)->Version();
    tls_cipher_ = (*conn)->Cipher();
  }
  if (!host_.Established(*this)) {
    // No room now: the close message tells the client to try again on its schedule, where
    // a dropped connection would end its attempts.
    auto closing = ste::SimpleTunnelExtProtocol::New({}, kServerRole);
    closing->SetConnection(*conn);
    closing->CloseBy(Error(), Clock::now() + ste::SimpleTunnelExtProtocol::kCloseMessageTimeout);
    host_.Finished(*this);
    return;
  }
  if (host_.MayLog(*this)) {
    log::Info("client connected: " + remote_ + " (" + (*conn)->Version() + ", " + (*conn)->Cipher() + ")");
  }
  // A client whose path went silent is noticed within seconds, and its address and slot freed
  // by the ordinary close of a failed read.
  if (Error e = (*conn)->WatchForDeadPeer()) {
    log::Warn("client session of " + remote_ + ": cannot watch for a silent path: ", e);
  }
  auto protocol = ste::SimpleTunnelExtProtocol::New({}, kServerRole);
  protocol->SetConnection(*conn);
  protocol->SetProcessor(weak_from_this());
  {
    std::lock_guard lock(mutex_);
    if (!shutdown_) {
      protocol_ = protocol;
      // The client has as long for its open request as it had for its handshake.
      close_at_ = Clock::now() + settings_.handshake_timeout;
    }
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
  auto close_at = [&] {
    std::lock_guard lock(mutex_);
    return close_at_;
  };
  auto send_failed = [&](const Error& e) {
    if (!protocol.Active()) return;
    if (host_.MayLog(*this)) log::Error("error sending packets to client " + remote_ + ": ", e);
    protocol.Close(e);
  };
  for (;;) {
    sync::RecvStatus status = sync::RecvStatus::kTimeout;
    auto batch = outbound_.Batches().RecvUntil(close_at().value_or(Clock::now() + std::chrono::hours(1)), &status);
    if (status == sync::RecvStatus::kClosed) return;
    if (batch && !batch->empty()) {
      Error e = SendPackets(protocol, std::move(*batch));
      in_flight_.fetch_sub(1);
      if (e) {
        send_failed(e);
        return;
      }
    }
    Error direct;
    {
      std::lock_guard lock(mutex_);
      direct = direct_failure_;
    }
    if (direct) {
      send_failed(direct);
      return;
    }
    // Read again: an open request may have moved the deadline while this task waited.
    auto deadline = close_at();
    if (!deadline || Clock::now() < *deadline) continue;
    bool answered = false;
    {
      std::lock_guard lock(mutex_);
      answered = answered_;
    }
    if (open_.load()) end_cause_.store(EndCause::kTimeLimit);
    if (host_.MayLog(*this)) {
      if (open_.load()) {
        std::chrono::seconds limit;
        {
          std::lock_guard lock(mutex_);
          limit = time_limit_;
        }
        log::Info("closing tunnel of " + remote_ + " after " + std::to_string(limit.count()) + " seconds");
      } else if (answered) {
        log::Info("closing refused session of " + remote_);
      } else {
        log::Warn("closing session of " + remote_ + ": no open request within " +
                  std::to_string(settings_.handshake_timeout.count()) + " seconds");
      }
    }
    protocol.Close(Error());
    return;
  }
}

ste::TunnelMessage ClientSession::PacketsMessage(std::vector<tun::Packet>& batch, std::uint64_t& bytes) const {
  ste::TunnelMessage message;
  message.Identifier = static_cast<std::int64_t>(id_);
  message.Command = ste::TunnelCommandPackets;
  message.Packets.reserve(batch.size());
  bytes = 0;
  for (tun::Packet& packet : batch) {
    bytes += packet.size();
    message.Packets.push_back(ste::MakePacket(std::move(packet)));
  }
  if (settings_.protocol_version == 0) {
    message.Protocols.assign(message.Packets.size(), 2);
  } else {
    message.Options = 1;
  }
  return message;
}

void ClientSession::CountSent(const Error& err, std::size_t packets, std::uint64_t bytes) {
  if (err) {
    counters_.dropped_out.fetch_add(packets);
  } else {
    counters_.packets_out.fetch_add(packets);
    counters_.bytes_out.fetch_add(bytes);
    packets_out_.fetch_add(packets, std::memory_order_relaxed);
    bytes_out_.fetch_add(bytes, std::memory_order_relaxed);
  }
}

Error ClientSession::SendPackets(ste::SimpleTunnelExtProtocol& protocol, std::vector<tun::Packet> batch) {
  std::uint64_t bytes = 0;
  ste::TunnelMessage message = PacketsMessage(batch, bytes);
  std::lock_guard order(order_mutex_);
  Error e = protocol.Send(message);
  CountSent(e, message.Packets.size(), bytes);
  return e;
}

Error ClientSession::ProcessMessage(const ste::TunnelMessage& message) {
  auto protocol = Protocol();
  if (!protocol || !Enter()) {
    if (message.Command == ste::TunnelCommandOpen) WipeOpenSecrets(message);
    return Error();
  }
  struct Guard {
    ClientSession* self;
    ~Guard() { self->Leave(); }
  } guard{this};
  switch (message.Command) {
    case ste::TunnelCommandOpen:
      return HandleOpen(*protocol, message);
    case ste::TunnelCommandClose:
      if (host_.MayLog(*this)) log::Info("client requested tunnel close: " + remote_);
      end_cause_.store(EndCause::kClientClosed);
      protocol->Close(Error());
      return Error();
    case ste::TunnelCommandPackets:
      return HandlePackets(message);
    case ste::TunnelCommandPing:
      log::Debug("received a ping from ", remote_);
      return Error();
    default:
      if (host_.MayLog(*this)) log::Warn("unknown tunnel command from " + remote_ + ": ", message.Command);
      return Error();
  }
}

Error ClientSession::HandleOpen(ste::SimpleTunnelExtProtocol& protocol, const ste::TunnelMessage& open) {
  bool repeated = false;
  {
    std::lock_guard lock(mutex_);
    repeated = answered_;
    answered_ = true;
    if (!repeated) close_at_.reset();  // the request came in time; the login has bounds of its own
  }
  if (repeated) {
    WipeOpenSecrets(open);
    if (host_.MayLog(*this)) log::Warn("ignoring repeated open request from " + remote_);
    return Error();
  }
  if (settings_.close_on_open) {
    WipeOpenSecrets(open);
    if (host_.MayLog(*this)) log::Info("closing session of " + remote_ + " instead of answering its open request");
    protocol.Close(Error());
    return Error();
  }
  OpenDecision decision = host_.Open(*this, open);
  WipeOpenSecrets(open);
  if (decision.close) {
    protocol.Close(Error());
    return Error();
  }
  const bool accepted = decision.result.ResultCode == ste::TunnelOpenResultSuccess && decision.address;
  {
    std::lock_guard lock(mutex_);
    address_ = decision.address;
    user_ = open.Username;
    time_limit_ = settings_.close_after;
    if (decision.session_timeout.count() > 0 &&
        (time_limit_.count() == 0 || decision.session_timeout < time_limit_)) {
      time_limit_ = decision.session_timeout;
    }
    if (accepted) {
      opened_at_ = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count();
    }
    if (accepted && time_limit_.count() > 0) {
      close_at_ = Clock::now() + time_limit_;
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
  (void)outbound_.Batches().TrySend({});
  return Error();
}

Error ClientSession::HandlePackets(const ste::TunnelMessage& message) {
  auto address = Address();
  if (!open_.load() || !address) {
    log::Debug("dropping packets from " + remote_ + " before its tunnel is open");
    counters_.dropped_in.fetch_add(message.Packets.size());
    return Error();
  }
  // Only packets from the client's own tunnel address go on; anything else would let one
  // client speak for another address.
  const std::uint32_t own = address->ToUint32();
  std::vector<std::span<const std::uint8_t>> accepted;
  accepted.reserve(message.Packets.size());
  std::uint64_t bytes = 0;
  for (const ste::Packet& packet : message.Packets) {
    auto source = SourceAddress(packet.bytes());
    if (!source || *source != own) {
      if (counters_.dropped_in.fetch_add(1) % 1000 == 0) {
        log::Debug("dropping packet with a foreign source address from " + remote_);
      }
    } else if (settings_.closed_peers && settings_.closed_peers->Contains(*DestinationAddress(packet.bytes()))) {
      if (counters_.dropped_client_to_client.fetch_add(1) % 1000 == 0) {
        log::Debug("dropping packet from " + remote_ + " to another client's address");
      }
    } else {
      accepted.push_back(packet.bytes());
      bytes += packet.bytes().size();
    }
  }
  if (accepted.empty()) return Error();
  Error e = host_.WriteToDevice(accepted);
  if (e) {
    counters_.dropped_in.fetch_add(accepted.size());
  } else {
    counters_.packets_in.fetch_add(accepted.size());
    counters_.bytes_in.fetch_add(bytes);
    packets_in_.fetch_add(accepted.size(), std::memory_order_relaxed);
    bytes_in_.fetch_add(bytes, std::memory_order_relaxed);
  }
  return e;
}

void ClientSession::OnClose(Error err) {
  open_.store(false);
  stop_.RequestStop();  // a login still waiting for a worker gives up
  if (Enter()) {
    if (host_.MayLog(*this)) {
      if (err) {
        log::Info("client session ended: " + remote_ + ": ", err);
      } else {
        log::Info("client session closed: " + remote_);
      }
    }
    host_.Finished(*this);
    Leave();
  }
  outbound_.Batches().Close();
}

}  // namespace vexlo::server
