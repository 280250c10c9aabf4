// Server: the reference tunnel server. One TLS listener, one TUN device, many clients.
//
// Threads: a few event loops (ServerLoop, --workers, one per core by default) and the login
// pool's workers, whatever the number of clients. Each loop takes
// connections from the shared listener (one loop is woken per connection; the sessions are
// dealt out to the loops in turn), owns the sessions it was given, reads its own queue of the
// device (IFF_MULTI_QUEUE) and sends each packet to the loop of its client: at once on its own,
// through that loop's bounded ring otherwise. Packets from clients go into the device on the
// loop of their session, except those from one client to another's pool address (unless
// clients may reach each other). Logins run on the login workers and come back to the loop of
// their session. A finished session is forgotten at once. On the first loop's timer the
// housekeeping closes the tunnels whose certificates a changed CRL file revokes (looking every
// second when the TLS context has one) and, every minute, logs the counters and forgets spent
// rate windows. A device without a
// descriptor to wait on (the tests' in-memory one) is read by one more task instead. Stop
// closes every tunnel in order and joins everything. No exception leaves a task. When the
// device cannot be read any more, every tunnel is closed and new ones are refused.
//
// With a per-user settings folder, each login reads its user's file after the password check:
// the fixed address it names (reserved for that user from the start) and its routes, DNS
// servers and MTU go into that user's open result.
//
// The decisions are made by parts that do no I/O, guarded here by one lock: Admission (slots,
// stages, who makes room), OpenPolicy (the answer to an open request), AddressPool,
// PacketRouter (destination to session) and Budgets (login windows, log budgets, under a lock
// of their own); Housekeeping says when the chores are due. Every session is kept by its id,
// and Finished gives back whatever it holds (handshake slot, session slot, tunnel address),
// whenever the session ends.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/net/tls_conn.h"
#include "common/tun/tunnel.h"
#include "server/address_pool.h"
#include "server/admission.h"
#include "server/budgets.h"
#include "server/client_session.h"
#include "server/counters.h"
#include "server/device_drops.h"
#include "server/housekeeping.h"
#include "server/login_backend.h"
#include "server/login_pool.h"
#include "server/open_policy.h"
#include "server/options.h"
#include "server/packet_router.h"
#include "server/radius_accounting.h"
#include "server/radius_client.h"
#include "server/server_loop.h"
#include "server/tls_context.h"
#include "server/user_config.h"
#include "server/users.h"

namespace vexlo::server {

class Server final : private ClientHost {
 public:
  // Called once the device and the listener are up, before the server starts any thread (so
  // that it may give up privileges); an error ends the start with that error.
  using SetUpDone = std::function<Error()>;
  // Opens the device (address ServerAddress() with the pool's mask, MTU) and the listener,
  // calls set_up, and starts the tasks. environment: the device seam (tests pass a fake
  // adapter). Session and handshake limits that do not fit in the descriptor limit are
  // lowered (with a warning).
  static Result<std::unique_ptr<Server>> Start(ServerOptions options, SslCtxPtr tls,
                                               tun::TunnelEnvironment environment = {}, SetUpDone set_up = {});
  ~Server() override;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Stops taking connections, sends every client a close message, closes the device and
  // joins all tasks. Idempotent; not from the server's own tasks.
  void Stop();

  std::uint16_t Port() const { return listener_->Port(); }
  // Clients with an open tunnel.
  std::size_t OpenTunnels() const;
  // The counters with the figures of this moment.
  CounterSnapshot Snapshot() const;
  // Writes the counters line at info level ("counters" and the fields of Snapshot).
  void LogCounters() const;

  // For the operator (server_operator.cpp). The open tunnels, in the order they were accepted.
  std::vector<SessionFacts> Sessions() const;
  // Closes in order (a close message) every open tunnel whose user name, tunnel address or
  // real address (with its port or without) is target. How many were closed.
  std::size_t Kick(std::string_view target);
  // Reads the users file and the CRL file again now; tunnels the CRL now revokes close within
  // a second. The first error of the two.
  Error Reload();

  // The moments of the open path at which the open hook is called.
  enum class OpenStage {
    kPasswordChecked,   // the password was right; nothing is allocated yet
    kAddressAllocated,  // the address is taken and routed; the session does not know it yet
  };
  using OpenHook =
      std::function<void(ClientSession& session, OpenStage stage, const simpletunnelext::TunnelMessage& open)>;
  // Called on the session's loop with no server lock held, so that a test can end the session
  // at these moments. Set before clients connect.
  void SetOpenHook(OpenHook hook);

 private:
  Server(ServerOptions options, SslCtxPtr tls, AddressPool pool);

  // ClientHost
  bool Established(ClientSession& session) override;
  void Open(const std::shared_ptr<ClientSession>& session,
            const std::shared_ptr<const simpletunnelext::TunnelMessage>& open, Answer answer) override;
  void Finished(ClientSession& session) override;
  bool MayLog(const ClientSession& session) override;

  // The rest of an open request once the password check is over, on the session's loop.
  struct Login;
  void AfterLogin(const std::shared_ptr<Login>& login, LoginPool::Outcome outcome);
  // What the session is told, from the policy's verdict (counted and logged here).
  OpenDecision Decide(const ClientSession& session, OpenVerdict verdict);
  // Opens the device: with queues, one per loop, unless the environment brings its own adapter.
  Error OpenDevice(tun::TunnelEnvironment environment);
  Error StartLoops();
  // A batch read from the device: each packet to the session of its destination, on that
  // session's loop. from: the loop that read it, or null (the reader task).
  void Route(ServerLoop* from, std::vector<tun::Packet>& batch);
  // For a device that has no descriptor to wait on.
  void ReaderTask();
  // The device failed: logs it, closes every client's tunnel and refuses new ones.
  void DeviceFailed(Error error);
  // The periodic chores (the CRL file, the counters line), on the first loop's timer.
  void RunChores();
  // Starts a session for a socket that loop accepted (on a loop of its turn), or refuses it.
  void Admit(ServerLoop& loop, int socket);
  // Logs a refused connection unless such a line was written less than a second ago (the next
  // line says how many were left out).
  void LogRefusal(Refusal reason, const std::string& remote);
  // Whether a line about this source may be written now; writes the "left out" line of the
  // source's last window first when it had one.
  bool MayLogAbout(const std::string& source);
  // Drops spent rate windows and writes the "left out" lines of the log budget.
  void SweepLimits();
  // When the revocation lists changed: closes the tunnels whose certificates they now revoke.
  void CloseRevoked();
  OpenHook Hook() const;
  // With mutex_ held: the sessions of ids (those not reaped yet).
  std::vector<std::shared_ptr<ClientSession>> SessionsOf(const std::vector<std::uint64_t>& ids) const;
  // With mutex_ held: ends the route and the accounting of a tunnel that admission gave back.
  void EndTunnel(const Admission::Tunnel& tunnel);
  // The kernel's drops on the device now, or the last figures read once it cannot be read.
  DeviceDrops DeviceDropsNow() const;

  const ServerOptions options_;
  const OpenPolicy policy_;
  const std::optional<PeerAddresses> closed_peers_;  // nullopt with client_to_client
  const SslCtxPtr tls_;
  const std::shared_ptr<RevocationList> revocation_;  // of tls_; null without a CRL file
  std::uint64_t revocation_seen_ = 0;  // the lists' generation last swept (the first loop's)
  std::optional<Housekeeping> housekeeping_;  // the first loop's
  std::unique_ptr<tun::Tunnel> tunnel_;
  // The device's queues, one per loop; empty with an adapter of the environment's.
  std::vector<std::shared_ptr<tun::TapAdapter>> queues_;
  std::unique_ptr<net::TcpListener> listener_;
  // Before logins_: its workers use it until they are joined.
  std::shared_ptr<RadiusClient> radius_;  // null unless RADIUS logins or accounting; shared with the checks
  std::unique_ptr<RadiusAccounting> accounting_;  // null without RADIUS accounting
  std::shared_ptr<LoginBackend> login_backend_;  // shared with the checks: one that hangs may outlive the server
  std::unique_ptr<LoginPool> logins_;
  Counters counters_;
  mutable std::mutex device_drops_mutex_;  // guards device_drops_
  mutable DeviceDrops device_drops_;  // the device's last figures read: they stay once it is closed
  std::atomic<bool> stopping_{false};
  std::mutex stop_mutex_;       // serialises Stop

  mutable std::mutex mutex_;  // guards the fields below
  std::condition_variable reap_wake_;  // a session has finished, or the server stops
  AddressPool pool_;
  Admission admission_;
  PacketRouter router_;
  std::map<std::uint64_t, std::shared_ptr<ClientSession>> sessions_;  // by id, until reaped
  Error device_error_;  // why the device can no longer be read; tunnels are refused then
  OpenHook open_hook_;

  std::mutex budgets_mutex_;  // guards budgets_
  Budgets budgets_;

  std::atomic<std::size_t> next_loop_{0};  // the loop the next session goes to, in turn

  // Last, so they are joined before the members they use are destroyed.
  std::vector<std::unique_ptr<ServerLoop>> loops_;
  std::jthread reader_task_;
};

}  // namespace vexlo::server
