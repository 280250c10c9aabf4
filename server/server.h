// Server: the reference tunnel server. One TLS listener, one TUN device, many clients.
//
// Tasks: the accept task takes connections and starts a ClientSession for each (and reaps
// finished ones); the reader task reads batches from the device and hands each client the
// packets addressed to it. Packets from clients are written into the device on their
// sessions' receive tasks. Stop closes every tunnel in order and joins everything. When the
// device cannot be read any more, every tunnel is closed and new ones are refused.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/net/tls_conn.h"
#include "common/tun/tunnel.h"
#include "server/address_pool.h"
#include "server/client_session.h"
#include "server/options.h"
#include "server/tls_context.h"

namespace vexlo::server {

// The open result code once the device can no longer be read: no tunnel could carry anything.
inline constexpr std::int64_t kResultDeviceFailed = 4;

class Server final : private ClientHost {
 public:
  // Opens the device (address ServerAddress() with the pool's mask, MTU) and the listener,
  // and starts the tasks. environment: the device seam (tests pass a fake adapter).
  static Result<std::unique_ptr<Server>> Start(ServerOptions options, SslCtxPtr tls,
                                               tun::TunnelEnvironment environment = {});
  ~Server() override;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Stops taking connections, sends every client a close message, closes the device and
  // joins all tasks. Idempotent; not from the server's own tasks.
  void Stop();

  std::uint16_t Port() const { return listener_->Port(); }
  // Clients with an open tunnel.
  std::size_t OpenTunnels() const;

 private:
  Server(ServerOptions options, SslCtxPtr tls, AddressPool pool);

  // ClientHost
  OpenDecision Open(ClientSession& session, const simpletunnelext::TunnelMessage& open) override;
  Error WriteToDevice(std::span<const std::span<const std::uint8_t>> packets) override;
  void Finished(ClientSession& session) override;

  void AcceptTask();
  void ReaderTask();
  // The device failed: logs it, closes every client's tunnel and refuses new ones.
  void DeviceFailed(Error error);
  // Destroys the sessions that have finished (joining their tasks), outside the lock.
  void Reap();

  const ServerOptions options_;
  const SslCtxPtr tls_;
  std::unique_ptr<tun::Tunnel> tunnel_;
  std::unique_ptr<net::TcpListener> listener_;
  std::atomic<bool> stopping_{false};
  std::mutex stop_mutex_;  // serialises Stop

  mutable std::mutex mutex_;  // guards the fields below
  AddressPool pool_;
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, std::shared_ptr<ClientSession>> clients_;
  std::map<std::uint32_t, std::shared_ptr<ClientSession>> routes_;  // by tunnel address
  std::vector<std::uint64_t> finished_;
  Error device_error_;  // why the device can no longer be read; tunnels are refused then

  // Last, so they are joined before the members they use are destroyed.
  std::jthread reader_task_;
  std::jthread accept_task_;
};

}  // namespace vexlo::server
