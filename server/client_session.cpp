// ClientSession: handshake, open handling, packets in both directions, and the end of a client,
// on its event loop.
#include "server/client_session.h"

#include <linux/tcp.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>

#include "common/log/log.h"
#include "common/net/conn.h"
#include "common/net/socket.h"
#include "common/net/tls_peer.h"
#include "common/net/tunnel_socket.h"
#include "server/housekeeping.h"
#include "server/limits.h"
#include "server/open_policy.h"
#include "server/packet_router.h"
#include "server/server_loop.h"

namespace vexlo::server {

namespace ste = simpletunnelext;
using Clock = std::chrono::steady_clock;

namespace {

// What one round may read from a connection before the loop turns to its other sessions and
// the device: a few records, so that among many busy clients each gets its turn often (with a
// larger share the fastest connections crowd the others out, and a quiet client's packets wait
// behind whole rounds).
constexpr std::size_t kReadPerRound = 64 * 1024;
// The frame of a packets message besides its packets' bytes, generously.
constexpr std::size_t kPacketsOverhead = 256;
// Deliver asks the stream for room for the packets' bytes plus both overheads: ten packets of 1400
// bytes need 14000 + 256 + 10 * 16 = 14416 free bytes, or the whole batch is dropped.
constexpr std::size_t kPerPacketOverhead = 16;

// Once the login is over the credentials in the session's copy of the open request, and in
// the frame it came in, are overwritten, so that they do not linger in memory.
void WipeOpenSecrets(const ste::TunnelMessage& open) {
  for (const std::string* secret : {&open.Password, &open.Token}) {
    auto& text = const_cast<std::string&>(*secret);
    // OPENSSL_cleanse rather than memset, because a compiler may leave out a plain write to memory
    // that is not read again.
    if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
  }
  if (open.frame && !open.frame->empty()) {
    auto& body = const_cast<std::vector<std::uint8_t>&>(*open.frame);
    OPENSSL_cleanse(body.data(), body.size());
  }
}

ste::TunnelMessage Bare(ste::TunnelCommand command, std::uint64_t id) {
  ste::TunnelMessage m;
  m.Identifier = static_cast<std::int64_t>(id);
  m.Command = command;
  return m;
}

}  // namespace

// The order of the members in the class matters here: source_ is computed from the member remote_,
// since the parameter has been moved from by then, and entrance_ takes socket_ in its default
// initializer. Both remote_ and socket_ must stay declared before their users.
ClientSession::ClientSession(ClientHost& host, SSL_CTX* tls, SessionSettings settings, Counters& counters,
                             std::uint64_t id, int socket, std::string remote, ServerLoop& loop)
    : host_(host),
      tls_(tls),
      settings_(settings),
      counters_(counters),
      id_(id),
      socket_(socket),
      remote_(std::move(remote)),
      source_(SourceKey(remote_)),
      loop_(loop) {}

// After an ordinary end CloseNow has already released everything and the stage is kClosed, so
// nothing is done twice. Otherwise the timers and the socket callback, which hold a bare this,
// must leave the loop here. The host is not told on this path.
ClientSession::~ClientSession() {
  if (stage_ != Stage::kClosed) {
    // The loop is going with its sessions: nothing more is sent.
    EventLoop& events = loop_.Events();
    if (watched_) events.Remove(socket_);
    for (auto* timer : {&stage_timer_, &core_timer_, &close_timer_}) {
      if (*timer) events.Cancel(**timer);
    }
    stream_.reset();
    net::detail::CloseSocket(static_cast<net::detail::SocketHandle>(socket_));
  }
}

std::size_t ClientSession::LoopIndex() const { return loop_.Index(); }

// Needs the session to be owned by a shared_ptr already, as shared_from_this is used. True means
// that the loop has taken the session over, not that the handshake succeeded: the first step below
// may already have closed it.
bool ClientSession::Start() {
  log::Debug("tunnel connection of " + remote_ + " tuned: ",
             net::TuneTunnelSocket(static_cast<net::detail::SocketHandle>(socket_)).String());
  stream_ = TlsStream::OverSocket(tls_, socket_, kConnectionBuffer);
  // Add returns an error when it fails. The stage then goes straight to kClosed, which keeps the
  // destructor from closing the same descriptor a second time.
  if (!stream_ || loop_.Events().Add(socket_, EventLoop::kRead, [this](EventLoop::Ready r) { OnReady(r); })) {
    stream_.reset();
    stage_ = Stage::kClosed;
    net::detail::CloseSocket(static_cast<net::detail::SocketHandle>(socket_));
    return false;
  }
  // Set only once the loop knows the socket, so that CloseNow and the destructor remove it exactly
  // when it was added.
  watched_ = true;
  interest_ = EventLoop::kRead;
  stage_ = Stage::kHandshake;
  loop_.Adopt(shared_from_this());
  SetStageDeadline(loop_.Events().Now() + settings_.handshake_timeout);
  StepHandshake();
  return true;
}

void ClientSession::Post(std::function<void()> task) { loop_.Post(std::move(task)); }

// The callback is held until Answer drops it or Close calls it, whichever comes first; after an
// answer, the end of the session no longer triggers it.
void ClientSession::OnEndWhileOpening(std::function<void()> cancel) { cancel_open_ = std::move(cancel); }

std::optional<net::IPv4Address> ClientSession::Address() const {
  std::lock_guard lock(mutex_);
  return address_;
}

std::string ClientSession::PeerCommonName() const {
  std::lock_guard lock(mutex_);
  return peer_name_;
}

std::vector<std::uint8_t> ClientSession::PeerCertificate() const {
  std::lock_guard lock(mutex_);
  return peer_certificate_;
}

std::string ClientSession::PeerFingerprint() const {
  std::lock_guard lock(mutex_);
  return peer_fingerprint_;
}

// The traffic counters are read one by one without the lock, so they are not one snapshot: a batch
// counted meanwhile may show in packets_in but not yet in bytes_in. The fields under the mutex are
// consistent with each other.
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

// The kernel's count of received TCP payload answers this without touching the TLS stream, which
// belongs to the loop. When the count cannot be had the answer is false, so a client is not called
// silent on missing evidence.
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
  // Cleared at once on the calling thread, so HandlePackets stops passing packets on before the
  // posted close gets its turn on the loop.
  open_.store(false);
  auto lost = EndCause::kLost;
  // Replaces kLost only: a cause already recorded, such as the client's own close or the time
  // limit, is kept. A failed exchange writes the present value into its first argument, hence the
  // local variable.
  end_cause_.compare_exchange_strong(lost, EndCause::kShutdown);
  shutdown_.store(true);
  // The stage, the timers and the stream belong to the loop, so the close itself is posted there.
  // The task holds a shared reference, which keeps the session alive until it has run.
  loop_.Post([self = shared_from_this(), close_by] { self->Close(Error(), close_by); });
}

void ClientSession::OnReady(EventLoop::Ready ready) {
  // Keep this session alive through the round even if its close drops the loop's reference.
  auto self = shared_from_this();
  if (stage_ == Stage::kHandshake) {
    StepHandshake();
    return;
  }
  if (stage_ == Stage::kClosed) return;
  // While closing, every kind of readiness leads to Pump, failures included, so that a broken
  // connection is finished now and not first by the close timer.
  if (ready.writable || stage_ == Stage::kClosing) Pump();
  if (stage_ == Stage::kClosing || stage_ == Stage::kClosed) return;
  // A failed socket is read as well: the read brings out the actual error, and ReadMessages turns
  // it into the reason for the end.
  if (ready.readable || ready.failed) ReadMessages();
}

void ClientSession::StepHandshake() {
  if (shutdown_.load()) return;  // the posted close ends it
  const TlsStream::Status status = stream_->Handshake();
  switch (status) {
    case TlsStream::Status::kDone:
      OnEstablished();
      return;
    case TlsStream::Status::kWantRead:
    case TlsStream::Status::kWantWrite:
      // A TLS handshake may wait for either direction whichever side is speaking, so the interest
      // follows the stream's answer. Watching for the wrong one could stall the handshake until
      // its deadline.
      interest_ = status == TlsStream::Status::kWantRead ? EventLoop::kRead : EventLoop::kWrite;
      (void)loop_.Events().Modify(socket_, interest_);
      return;
    case TlsStream::Status::kClosed:
    case TlsStream::Status::kFailed:
      counters_.handshake_failures.fetch_add(1);
      if (host_.MayLog(*this)) log::Warn("tls handshake failed with " + remote_ + ": ", stream_->Failure());
      Close(Error(), Clock::now(), true);
      return;
  }
}

void ClientSession::OnEstablished() {
  SSL* ssl = stream_->Ssl();
  const char* cipher = SSL_get_cipher_name(ssl);
  {
    // Taken from the TLS library once and kept under the mutex, so that the accessors on other
    // threads read these copies and do not touch the SSL object the loop is using.
    std::lock_guard lock(mutex_);
    peer_name_ = net::PeerCommonNameOf(ssl);
    peer_certificate_ = net::PeerCertificateOf(ssl);
    peer_fingerprint_ = net::PeerFingerprintOf(ssl);
    tls_version_ = SSL_get_version(ssl);
    tls_cipher_ = cipher ? cipher : "";
  }
  // The core exists only from here on. Close and Pump test core_ to tell whether there is a
  // protocol to speak, and its timing starts after the handshake, not at the accept.
  core_.emplace(ste::SessionTiming{}, loop_.Events().Now());
  if (!host_.Established(*this)) {
    // No room now: the close message tells the client to try again on its schedule, where
    // a dropped connection would end its attempts.
    stage_ = Stage::kAwaitingOpen;
    // The stage had to move on first: Close sends no message for a session still in kHandshake.
    // The last argument keeps the end of this session out of the log.
    Close(Error(), Clock::now() + kCloseMessageTimeout, true);
    return;
  }
  if (host_.MayLog(*this)) {
    std::string version, cipher_name;
    {
      // Only the copying happens under the lock; the line is written after its release, so readers
      // on other threads do not wait for the log.
      std::lock_guard lock(mutex_);
      version = tls_version_;
      cipher_name = tls_cipher_;
    }
    log::Info("client connected: " + remote_ + " (" + version + ", " + cipher_name + ")");
  }
  // A client whose path went silent is noticed within seconds, and its address and slot freed
  // by the ordinary close of a failed read.
  if (Error e = net::detail::WatchForDeadPeer(static_cast<net::detail::SocketHandle>(socket_))) {
    log::Warn("client session of " + remote_ + ": cannot watch for a silent path: ", e);
  }
  stage_ = Stage::kAwaitingOpen;
  // The client has as long for its open request as it had for its handshake.
  SetStageDeadline(loop_.Events().Now() + settings_.handshake_timeout);
  ArmCoreTimer();
  interest_ = EventLoop::kRead;
  (void)loop_.Events().Modify(socket_, interest_);
  // The handshake's last read may have brought the first frames along.
  ReadMessages();
}

void ClientSession::ReadMessages() {
  std::size_t taken = 0;
  bool more = true;
  // The limit is tested between reads, so a round may exceed it by part of its last read. The
  // stage is tested too, since handling a message can close the session.
  while (more && taken < kReadPerRound && stage_ != Stage::kClosing && stage_ != Stage::kClosed) {
    // The stream decrypts straight into the core's own buffer, and Received then tells the core
    // how much of it was filled.
    std::span<std::uint8_t> space = core_->ReceiveSpace();
    if (space.empty()) break;
    TlsStream::ReadResult read = stream_->Read(space);
    if (read.status == TlsStream::Status::kDone) {
      core_->Received(read.bytes, loop_.Events().Now());
      taken += read.bytes;
    } else if (read.status == TlsStream::Status::kWantRead || read.status == TlsStream::Status::kWantWrite) {
      more = false;
    } else {
      // The peer went (in order or not) or the stream broke: the core says what that means.
      const Error failure = read.status == TlsStream::Status::kClosed ? net::ErrEOF : stream_->Failure();
      if (!HandleReceived()) return;
      // The core decides what the failure means for the session; an empty reason from it makes
      // this an orderly end, which CloseNow logs without an error.
      Error reason = core_->ReadFailed(failure);
      Close(reason, Clock::now() + kCloseMessageTimeout);
      return;
    }
    if (!HandleReceived()) return;
    if (core_->Ended()) {
      Close(core_->EndReason(), Clock::now() + kCloseMessageTimeout);
      return;
    }
  }
  // Armed before Pump, because Pump may close the session, and that close must find the timer in
  // order to cancel it.
  ArmCoreTimer();
  // Bytes already decrypted do not make the socket readable: come back for them.
  if (more && stream_->HasPending()) {
    // A weak reference lets the session go while the task waits. Posting instead of looping gives
    // the other work of the loop its turn before the next share is read.
    loop_.Post([weak = weak_from_this()] {
      if (auto self = weak.lock(); self && self->stage_ != Stage::kClosed) self->ReadMessages();
    });
  }
  Pump();
}

bool ClientSession::HandleReceived() {
  // Messages are handled one at a time and to the end, because the core reuses its message for the
  // next frame. After a close the rest are left unhandled.
  while (const ste::TunnelMessage* message = core_->NextMessage()) {
    HandleMessage(*message);
    if (stage_ == Stage::kClosing || stage_ == Stage::kClosed) return false;
  }
  return true;
}

void ClientSession::HandleMessage(const ste::TunnelMessage& message) {
  switch (message.Command) {
    case ste::TunnelCommandOpen:
      HandleOpen(message);
      return;
    case ste::TunnelCommandClose:
      if (host_.MayLog(*this)) log::Info("client requested tunnel close: " + remote_);
      end_cause_.store(EndCause::kClientClosed);
      Close(Error(), Clock::now() + kCloseMessageTimeout);
      return;
    case ste::TunnelCommandPackets:
      HandlePackets(message);
      return;
    case ste::TunnelCommandPing:
      log::Debug("received a ping from ", remote_);
      return;
    // An unknown command is logged within the source's budget and otherwise ignored; the session
    // goes on.
    default:
      if (host_.MayLog(*this)) log::Warn("unknown tunnel command from " + remote_ + ": ", message.Command);
      return;
  }
}

void ClientSession::HandleOpen(const ste::TunnelMessage& open) {
  // Only the first open request counts. The stage leaves kAwaitingOpen below before the host is
  // asked, so a repeat that arrives during a login cannot start a second one.
  if (stage_ != Stage::kAwaitingOpen) {
    WipeOpenSecrets(open);
    if (host_.MayLog(*this)) log::Warn("ignoring repeated open request from " + remote_);
    return;
  }
  if (settings_.close_on_open) {
    WipeOpenSecrets(open);
    if (host_.MayLog(*this)) log::Info("closing session of " + remote_ + " instead of answering its open request");
    Close(Error(), Clock::now() + kCloseMessageTimeout);
    return;
  }
  // The request came in time; the login has bounds of its own.
  SetStageDeadline(std::nullopt);
  stage_ = Stage::kOpening;
  // The core reuses its message for the next frame: the login works on a copy, and the
  // original's secrets go now.
  auto copy = std::make_shared<const ste::TunnelMessage>(open);
  // Only the two strings are overwritten here. The frame is left alone while the login works, and
  // WipeOpenSecrets deals with it on the copy after the answer.
  for (const std::string* secret : {&open.Password, &open.Token}) {
    auto& text = const_cast<std::string&>(*secret);
    if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
  }
  // The callback holds the session weakly, so a slow login does not keep an ended session alive.
  // The copy is wiped whether or not the session is still there to take the answer.
  host_.Open(shared_from_this(), copy, [weak = weak_from_this(), copy](OpenDecision decision) {
    if (auto self = weak.lock()) self->Answer(std::move(decision), copy);
    WipeOpenSecrets(*copy);
  });
}

void ClientSession::Answer(OpenDecision decision, const std::shared_ptr<const ste::TunnelMessage>& open) {
  if (stage_ != Stage::kOpening) return;  // ended meanwhile
  cancel_open_ = nullptr;
  // A shutdown may have been requested while the login ran, with its close still queued on the
  // loop. The client then gets the close message instead of a tunnel about to vanish.
  if (decision.close || shutdown_.load()) {
    stage_ = Stage::kAnswered;
    Close(Error(), Clock::now() + kCloseMessageTimeout);
    return;
  }
  const bool accepted = decision.code == ste::TunnelOpenResultSuccess && decision.address;
  ste::TunnelMessage result = Bare(ste::TunnelCommandOpenResult, id_);
  result.TunnelType = ste::TunnelLayerIP;
  result.Version = settings_.protocol_version;
  result.Options = 1;
  result.ResultCode = static_cast<ste::TunnelOpenResult>(accepted ? ste::TunnelOpenResultSuccess : decision.code);
  if (accepted) result.Configuration = std::move(decision.configuration);
  time_limit_ = TunnelTimeLimit(settings_.close_after, decision.session_timeout);
  {
    std::lock_guard lock(mutex_);
    address_ = decision.address;
    user_ = open->Username;
    if (accepted) {
      // Wall-clock time, as this is shown as Unix seconds. Deadlines use the steady clock instead,
      // so that setting the system clock does not move them.
      opened_at_ = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count();
    }
  }
  stage_ = Stage::kAnswered;
  // One timer serves both outcomes, the time limit of an accepted tunnel and the grace time of a
  // refused client; OnStageDeadline tells them apart by open_.
  SetStageDeadline(AnsweredDeadline(accepted, time_limit_, loop_.Events().Now()));
  if (Error e = core_->Send(result)) {
    Close(e, Clock::now() + kCloseMessageTimeout);
    return;
  }
  // Packets may be sent from now on, behind the open result.
  if (accepted) open_.store(true);
  Pump();
}

void ClientSession::HandlePackets(const ste::TunnelMessage& message) {
  auto address = Address();
  if (!open_.load() || !address) {
    log::Debug("dropping packets from " + remote_ + " before its tunnel is open");
    counters_.dropped_in.fetch_add(message.Packets.size());
    return;
  }
  // Only packets from the client's own tunnel address go on; anything else would let one
  // client speak for another address.
  const std::uint32_t own = address->ToUint32();
  // Views into the message's packets, not copies. They are used up by WriteToDevice before this
  // method returns and the core reuses the message.
  std::vector<std::span<const std::uint8_t>> accepted;
  accepted.reserve(message.Packets.size());
  std::uint64_t bytes = 0;
  for (const ste::Packet& packet : message.Packets) {
    switch (CheckInbound(own, packet.bytes(), settings_.closed_peers)) {
      case Inbound::kPass:
        accepted.push_back(packet.bytes());
        bytes += packet.bytes().size();
        break;
      case Inbound::kForeignSource:
        // A debug line is written when the count before this packet is a multiple of 1000. The
        // counter is shared and also grows in larger steps elsewhere: going from 999 to 1004 by
        // one batch skips the line at 1000.
        if (counters_.dropped_in.fetch_add(1) % 1000 == 0) {
          log::Debug("dropping packet with a foreign source address from " + remote_);
        }
        break;
      case Inbound::kClientToClient:
        if (counters_.dropped_client_to_client.fetch_add(1) % 1000 == 0) {
          log::Debug("dropping packet from " + remote_ + " to another client's address");
        }
        break;
    }
  }
  if (accepted.empty()) return;
  if (Error e = loop_.WriteToDevice(accepted)) {
    counters_.dropped_in.fetch_add(accepted.size());
    Close(e, Clock::now() + kCloseMessageTimeout);
    return;
  }
  // Counted only after the device took the batch, first for the whole server and then for this
  // session, so a failed write shows up as drops alone.
  counters_.packets_in.fetch_add(accepted.size());
  counters_.bytes_in.fetch_add(bytes);
  packets_in_.fetch_add(accepted.size(), std::memory_order_relaxed);
  bytes_in_.fetch_add(bytes, std::memory_order_relaxed);
}

// Takes or drops a batch as a whole once the entrance has thinned it out. True means the batch was
// dealt with, which includes the case where the entrance shed every packet; false means it was
// empty or dropped here.
bool ClientSession::Deliver(std::vector<tun::Packet> batch) {
  if (batch.empty()) return false;
  if (open_.load() && stage_ == Stage::kAnswered) {
    counters_.shed_at_entrance.fetch_add(entrance_.Admit(batch));
    if (batch.empty()) return true;  // all shed at the tunnel's entrance
  }
  const std::size_t count = batch.size();
  std::uint64_t bytes = 0;
  // Summed before the packets are moved into the message, since their sizes cannot be relied on
  // afterwards.
  for (const tun::Packet& packet : batch) bytes += packet.size();
  // The order of the tests matters: stream_ is null once the session is closed, and the stage test
  // keeps HasRoom from being reached then.
  if (!open_.load() || stage_ != Stage::kAnswered ||
      !stream_->HasRoom(bytes + kPacketsOverhead + kPerPacketOverhead * count)) {
    counters_.dropped_out.fetch_add(count);
    return false;
  }
  ste::TunnelMessage message = Bare(ste::TunnelCommandPackets, id_);
  message.Packets.reserve(count);
  for (tun::Packet& packet : batch) message.Packets.push_back(ste::MakePacket(std::move(packet)));
  ste::SetPacketsFormat(message, settings_.protocol_version);
  if (Error e = core_->Send(message)) {
    counters_.dropped_out.fetch_add(count);
    return false;
  }
  // Counted when the batch is queued, before it is written, so the figures can run ahead of what
  // the client has received by what is still in the buffer.
  CountSent(count, bytes);
  Pump();
  return true;
}

void ClientSession::CountSent(std::size_t packets, std::uint64_t bytes) {
  counters_.packets_out.fetch_add(packets);
  counters_.bytes_out.fetch_add(bytes);
  packets_out_.fetch_add(packets, std::memory_order_relaxed);
  bytes_out_.fetch_add(bytes, std::memory_order_relaxed);
}

// The one place where output moves on: frames from the core into the stream, then from the stream
// to the socket. It may close the session, so callers must not rely on the stage or the stream
// afterwards.
void ClientSession::Pump() {
  if (stage_ == Stage::kClosed) return;
  if (core_) {
    ste::FrameWriter& output = core_->Output();
    if (!output.Empty()) {
      std::span<const std::uint8_t> pending = output.Pending();
      // Room was checked before the frames went in; control frames always go.
      (void)stream_->Send(pending, true);
      output.Drained(pending.size());
    }
    if (output.Empty()) output.Release();
  }
  if (!stream_->Broken() && stream_->Queued() > 0) (void)stream_->Flush();
  if (stream_->Broken()) {
    if (stage_ == Stage::kClosing) {
      log::Error("error sending close command to client: ", stream_->Failure());
      CloseNow();
    } else {
      if (host_.MayLog(*this) && open_.load()) {
        log::Error("error sending packets to client " + remote_ + ": ", stream_->Failure());
      }
      // Close calls Pump again, now in kClosing; that inner call finds the stream still broken and
      // ends in CloseNow. The recursion therefore stops after one level, and the outer call just
      // returns.
      Close(stream_->Failure(), Clock::now());
    }
    return;
  }
  if (stage_ == Stage::kClosing) {
    // The close message and the TLS close alert, then the connection goes.
    if (stream_->Queued() == 0) {
      // Any other status means the TLS alert is not out yet. The session then stays in kClosing,
      // waiting for the socket or for the close timer.
      const TlsStream::Status status = stream_->Shutdown();
      if (status == TlsStream::Status::kDone || status == TlsStream::Status::kFailed ||
          status == TlsStream::Status::kClosed) {
        CloseNow();
        return;
      }
    }
  }
  UpdateInterest();
}

void ClientSession::UpdateInterest() {
  // A closing session no longer reads, so input from the client cannot keep it busy. Before that,
  // 3000 queued bytes give read and write interest, and once they are gone read alone.
  unsigned want = stage_ == Stage::kClosing ? EventLoop::kNone : EventLoop::kRead;
  if (stream_->Queued() > 0 || stage_ == Stage::kClosing) want |= EventLoop::kWrite;
  // Pump comes here after each batch, and most often nothing has changed; the comparison saves a
  // call into the loop.
  if (want == interest_) return;
  interest_ = want;
  (void)loop_.Events().Modify(socket_, interest_);
}

void ClientSession::ArmCoreTimer() {
  if (!core_ || core_->Ended()) return;
  const Clock::time_point at = core_->NextTimerAt();
  // The core's next deadline is asked for after each round of reading. An unchanged one costs
  // nothing, a moved one reuses the timer, and a new timer is made only if there is none or it
  // cannot be rescheduled.
  if (core_timer_ && at == core_timer_at_) return;
  core_timer_at_ = at;
  if (core_timer_ && loop_.Events().Reschedule(*core_timer_, at)) return;
  core_timer_ = loop_.Events().At(at, [this] {
    // The timer is spent once it fires, so its id is forgotten first; otherwise ArmCoreTimer or
    // Close would act on a timer that is gone.
    core_timer_.reset();
    OnCoreTimer();
  });
}

void ClientSession::OnCoreTimer() {
  if (!core_ || stage_ == Stage::kClosing || stage_ == Stage::kClosed) return;
  auto self = shared_from_this();
  core_->OnTimer(loop_.Events().Now());
  if (core_->Ended()) {
    Close(core_->EndReason(), Clock::now() + kCloseMessageTimeout);
    return;
  }
  ArmCoreTimer();
  Pump();
}

void ClientSession::SetStageDeadline(std::optional<Clock::time_point> at) {
  EventLoop& events = loop_.Events();
  // There is one deadline at a time: setting the next replaces the last, so the limit of an
  // earlier stage cannot fire in a later one. Without a value no deadline remains, as during a
  // login.
  if (stage_timer_) events.Cancel(*stage_timer_);
  stage_timer_.reset();
  if (!at) return;
  stage_timer_ = events.At(*at, [this] {
    stage_timer_.reset();
    OnStageDeadline();
  });
}

void ClientSession::OnStageDeadline() {
  auto self = shared_from_this();
  switch (stage_) {
    case Stage::kHandshake:
      counters_.handshake_failures.fetch_add(1);
      if (host_.MayLog(*this)) log::Warn("tls handshake failed with " + remote_ + ": ", net::ErrTimeout);
      Close(Error(), Clock::now(), true);
      return;
    case Stage::kAwaitingOpen:
      if (host_.MayLog(*this)) {
        log::Warn("closing session of " + remote_ + ": no open request within " +
                  std::to_string(settings_.handshake_timeout.count()) + " seconds");
      }
      break;
    case Stage::kAnswered:
      if (open_.load()) {
        end_cause_.store(EndCause::kTimeLimit);
        if (host_.MayLog(*this)) {
          log::Info("closing tunnel of " + remote_ + " after " + std::to_string(time_limit_.count()) + " seconds");
        }
      } else if (host_.MayLog(*this)) {
        log::Info("closing refused session of " + remote_);
      }
      break;
    default:
      return;
  }
  Close(Error(), Clock::now() + kCloseMessageTimeout);
}

void ClientSession::Close(Error reason, Clock::time_point close_by, bool quiet) {
  // The first close wins: later calls change neither the reason nor the deadline. This also ends
  // the nested calls that come through Pump.
  if (stage_ == Stage::kClosing || stage_ == Stage::kClosed) return;
  const bool handshaking = stage_ == Stage::kHandshake || stage_ == Stage::kNew;
  open_.store(false);
  SetStageDeadline(std::nullopt);
  if (core_timer_) loop_.Events().Cancel(*core_timer_);
  core_timer_.reset();
  if (cancel_open_) {
    // Moved out and cleared before the call, so the host is told at most once even if the call
    // leads back into this session.
    auto cancel = std::move(cancel_open_);
    cancel_open_ = nullptr;
    cancel();
  }
  end_reason_ = std::move(reason);
  quiet_end_ = quiet || handshaking;
  if (handshaking || !core_) {
    CloseNow();
    return;
  }
  stage_ = Stage::kClosing;
  core_->Close(end_reason_);
  // Must be set before Pump, which often finishes the close at once. CloseNow then finds the timer
  // and cancels it; set afterwards, it would be left armed on a closed session.
  close_timer_ = loop_.Events().At(close_by, [this] {
    close_timer_.reset();
    // The client took too little of what was queued for the close message to get out.
    log::Error("error sending close command to client: ", net::ErrTimeout);
    CloseNow();
  });
  Pump();
}

void ClientSession::CloseNow() {
  if (stage_ == Stage::kClosed) return;
  // Forget may drop the last reference held elsewhere; this one keeps the members valid to the end
  // of the method.
  auto self = shared_from_this();
  stage_ = Stage::kClosed;
  open_.store(false);
  EventLoop& events = loop_.Events();
  for (auto* timer : {&stage_timer_, &core_timer_, &close_timer_}) {
    if (*timer) events.Cancel(**timer);
    timer->reset();
  }
  // The loop lets go of the socket before it is closed: the system may give the same descriptor
  // number to a new connection right away, which a late removal would hit.
  if (watched_) events.Remove(socket_);
  watched_ = false;
  stream_.reset();
  net::detail::ShutdownSocket(static_cast<net::detail::SocketHandle>(socket_));
  net::detail::CloseSocket(static_cast<net::detail::SocketHandle>(socket_));
  if (!quiet_end_ && host_.MayLog(*this)) {
    if (end_reason_) {
      log::Info("client session ended: " + remote_ + ": ", end_reason_);
    } else {
      log::Info("client session closed: " + remote_);
    }
  }
  // Told after the connection is gone and while the session is still intact, so the host can read
  // its id and facts. The flag keeps it to one call.
  if (!host_told_) {
    host_told_ = true;
    host_.Finished(*this);
  }
  loop_.Forget(id_);
}

}  // namespace vexlo::server
