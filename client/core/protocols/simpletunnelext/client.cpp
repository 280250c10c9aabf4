// The tunnel client's set-up: Init, Connect with the open message, Disconnect, the close
// handling and the forwarded session operations.
#include "client/core/protocols/simpletunnelext/client.h"

#include "client/core/leakguard/leak_guard.h"
#include "client/core/protocols/simpletunnelext/reported_device.h"
#include "client/core/protocols/simpletunnelext/tls_context.h"
#include "client/core/settings.h"
#include "common/cryptoutil/wipe.h"
#include "common/dns/dns.h"
#include "common/errors/vpn_error.h"
#include "common/log/log.h"
#include "common/net/routingtable/routing_table.h"
#include "common/net/tls_conn.h"
#include "common/tun/tunnel.h"

namespace vexlo::client {
namespace {

// Turns the setting into a point in time, so that one limit covers the whole dial: with 5, the
// dial ends at most five seconds from this call.
net::Deadline ConnectDeadline() {
  const std::int64_t seconds = core::Settings.ConnectTimeout;
  if (seconds <= 0) return net::kNoDeadline;  // 0: no limit
  return net::Clock::now() + std::chrono::seconds(seconds);
}

simpletunnelext::TunnelMessage OpenMessage(const core::VPNCredential& credential) {
  simpletunnelext::TunnelMessage open;
  open.Identifier = 0;
  open.Command = simpletunnelext::TunnelCommandOpen;
  open.Username = credential.Username;
  open.Password = credential.Password;
  open.Token = credential.Token;
  open.TunnelType = simpletunnelext::TunnelLayerIP;
  open.Version = 1;
  open.Options = 1;
  open.ClientInfo = "os=" + std::string(ClientOperatingSystem());  // one line, so no line feed
  return open;
}

}  // namespace

// The constructor is private, so make_shared cannot reach it. The client must be held by a
// shared_ptr, because Connect hands out weak_from_this.
std::shared_ptr<SimpleTunnelExtClient> SimpleTunnelExtClient::New(core::IVPNService* service) {
  return std::shared_ptr<SimpleTunnelExtClient>(new SimpleTunnelExtClient(service));
}

SimpleTunnelExtClient::~SimpleTunnelExtClient() { Dispose(); }

void SimpleTunnelExtClient::Dispose() {
  if (auto session = Session()) {
    if (status_.load() != core::ConnectionStatusIdle) session->Close(Error());
    session->Join();
  }
  // The session's close handling closed the device, which ends the relay, and stopped the
  // path watcher.
  std::thread relay;
  std::unique_ptr<pathwatch::Watcher> watcher;
  {
    std::lock_guard lock(mutex_);
    relay = std::move(relay_task_);
    watcher = std::move(watcher_);
  }
  if (relay.joinable()) relay.join();
  watcher.reset();
}

void SimpleTunnelExtClient::Init() {
  {
    std::lock_guard lock(session_mutex_);
    session_ = simpletunnelext::SimpleTunnelExtProtocol::New({}, 0);  // never cancelled
  }
  status_.store(core::ConnectionStatusIdle);
  std::lock_guard lock(details_mutex_);
  details_ = std::make_shared<core::VPNConnectionDetails>();
}

Error SimpleTunnelExtClient::Connect(const core::VPNServer& server, const core::VPNCredential& credential,
                                     const core::VPNConfiguration& configuration,
                                     std::shared_ptr<core::StatusChannel> events) {
  auto session = Session();
  if (status_.load() != core::ConnectionStatusIdle || !session) return core::ErrInvalidStatus;
  auto roots = NewCertificatePool(configuration.CA);
  if (!roots) return roots.error();
  no_route_.store(configuration.NoRoute);
  auto suites = cryptoutil::ResolveCipherSuites(core::Settings.GetStringSlice(core::kCipherSuitesKey));
  if (!suites) return suites.error();
  auto ctx = NewTunnelTlsContext(std::move(*roots), *suites, credential.Certificate.get());
  if (!ctx) return ctx.error();

  if (server.Port < 1 || server.Port > 65535) {
    return Error::New("dial tcp " + server.Host + ":" + std::to_string(server.Port) + ": invalid port");
  }
  // The dialled host is the name sent for SNI and checked against the server's certificate.
  // While a leak block stands, the address it lets through is dialled: the block holds back
  // the name's resolution with every other query outside the tunnel.
  std::string address;
  if (auto guard = leakguard::CurrentGuard()) address = guard->ServerAddress();
  if (!address.empty() && address != server.Host) {
    log::Info("dialling the server at " + address + ", the address leak protection lets through");
  }
  auto conn = net::TlsConn::Dial(server.Host, static_cast<std::uint16_t>(server.Port), ctx->get(), ConnectDeadline(),
                                 dial_cancel_.Token(), address);
  if (!conn) return conn.error();
  log::Debug("tunnel connection tuned: ", (*conn)->TuneForTunnel().String());
  if (dial_cancel_.StopRequested()) {
    (*conn)->Close();
    return net::ErrCanceled;
  }

  // A silent path then fails the connection within seconds, as a lost connection.
  if (Error e = (*conn)->WatchForDeadPeer()) log::Warn("the connection cannot watch for a silent path: ", e);
  session->SetConnection(*conn);
  session->SetProcessor(weak_from_this());
  // The message's copies of the secrets go once it is written (the send buffer wipes its own).
  simpletunnelext::TunnelMessage open = OpenMessage(credential);
  Error sent = session->Send(open);
  cryptoutil::Wipe(open.Password);
  cryptoutil::Wipe(open.Token);
  if (sent) return Error::New("failed to send open command: " + sent.Message());
  {
    // Under the client lock, so that a Disconnect that sees assertion_ always finds Connecting
    // already queued ahead of its own event, and one that came before finds nothing started.
    std::lock_guard lock(mutex_);
    if (dial_cancel_.StopRequested()) {
      (*conn)->Close();
      return net::ErrCanceled;
    }
    events_ = std::move(events);
    last_err_ = Error();
    status_.store(core::ConnectionStatusActive);
    {
      std::lock_guard details_lock(details_mutex_);
      details_ = std::make_shared<core::VPNConnectionDetails>();
    }
    SendEvent(event::VPNStatus::Connecting);
    assertion_.store(true);
  }
  return session->Start();
}

void SimpleTunnelExtClient::Disconnect(bool /*force*/) {
  {
    // Under the client lock, so that Disconnecting never follows the close handling's Shutdown.
    std::lock_guard lock(mutex_);
    // The stop request is never taken back, so a Connect that follows on this client ends with
    // ErrCanceled.
    dial_cancel_.RequestStop();
    // The exchange lets one caller through. Later calls, and calls after OnClose has cleared the
    // flag, return without an event.
    if (!assertion_.exchange(false)) return;
    log::Info("disconnecting");
    status_.store(core::ConnectionStatusDisconnecting);
    SendEvent(event::VPNStatus::Disconnecting);
  }
  // Called without mutex_, which OnClose takes and which cannot be locked twice by one thread.
  if (auto session = Session()) session->Close(Error());
}

core::VPNConnectionDetails SimpleTunnelExtClient::Details() {
  std::lock_guard lock(details_mutex_);
  return *details_;
}

void SimpleTunnelExtClient::OnClose(Error err) {
  log::Debug("client OnClose: ", err);
  auto session = Session();
  std::lock_guard lock(mutex_);
  assertion_.store(false);
  last_err_ = err;
  if (watcher_) watcher_->RequestStop();  // the routes removed below are no change of path
  // The DNS settings go while the device they name still exists.
  if (dns_) {
    if (Error e = dns_->Revert()) log::Error("error restoring DNS settings: ", e);
    dns_.reset();
  }
  if (Error e = routingtable::RemoveAll()) log::Error("error removing installed routes: ", e);
  if (tun_) {
    if (Error e = tun_->Close()) log::Error("error closing tun: ", e);
    ReportNoDevice();
  }
  if (session && session->Connected()) SendEvent(event::VPNStatus::Disconnected);
  if (last_err_) {
    log::Debug("sending VPNStatusError: ", last_err_);
    const char* type = last_err_.Is(net::ErrCertificateRefused) ? core::kErrTypeCertificateRefused : "";
    Error reported = last_err_.As<errors::VPNError>() ? last_err_ : errors::NewVPNError(type, last_err_.Message());
    SendEvent(event::VPNStatus::Error, reported);
  }
  SendEvent(event::VPNStatus::Shutdown);  // always the client's last event
}

// Connect, Disconnect and OnClose call this with mutex_ held, which fixes the order of their
// events. Before Connect has stored a queue there is nowhere to report to, and the event is
// dropped.
void SimpleTunnelExtClient::SendEvent(event::VPNStatus status, Error err) {
  if (!events_) return;
  event::VPNStatusEvent e = event::NewStatus(status);
  e.Error = std::move(err);
  events_->Send(std::move(e));
}

// Hands out a shared copy, so the session stays alive for the caller after the lock is released.
std::shared_ptr<simpletunnelext::SimpleTunnelExtProtocol> SimpleTunnelExtClient::Session() const {
  std::lock_guard lock(session_mutex_);
  return session_;
}

void SimpleTunnelExtClient::Close(Error err) {
  if (auto session = Session()) session->Close(std::move(err));
}

std::shared_ptr<net::Conn> SimpleTunnelExtClient::Connection() const {
  auto session = Session();
  return session ? session->Connection() : nullptr;
}

// Before Init there is no session: the forwarded calls that return an Error then report one, and
// the others do nothing.
Error SimpleTunnelExtClient::Send(const simpletunnelext::TunnelMessage& message) {
  auto session = Session();
  return session ? session->Send(message) : Error::New("connection is no longer valid for writing");
}

void SimpleTunnelExtClient::SetConnection(std::shared_ptr<net::Conn> conn) {
  if (auto session = Session()) session->SetConnection(std::move(conn));
}

void SimpleTunnelExtClient::SetProcessor(std::weak_ptr<simpletunnelext::SimpleTunnelExtProcessor> processor) {
  if (auto session = Session()) session->SetProcessor(std::move(processor));
}

Error SimpleTunnelExtClient::Start() {
  auto session = Session();
  return session ? session->Start() : Error::New("no session to start");
}

void SimpleTunnelExtClient::Stop() {
  if (auto session = Session()) session->Stop();
}

std::string SimpleTunnelExtClient::String() const {
  auto session = Session();
  return session ? session->String() : "[SimpleTunnelExtProtocol <nil>]";
}

}  // namespace vexlo::client
