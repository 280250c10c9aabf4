// The server's counters: refusals by reason, traffic, drops, and the figures of one moment.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string_view>

#include "common/log/log.h"

namespace vexlo::server {

// Why a connection or a tunnel was refused (or a handshake ended early).
enum class Refusal {
  kHandshakes,           // every handshake slot was taken
  kHandshakesPerSource,  // the source had its share of handshakes
  kEvicted,              // a waiting handshake was ended to make room for a new connection
  kSessions,             // every session slot was taken
  kSessionsPerUser,      // the user had its share of open tunnels
  kLoginsPerUser,        // the user name had its logins for this minute
  kLoginsPerSource,      // the source had its logins for this minute
  kLoginBusy,            // no login worker was free in time
  kNoAddress,            // the address pool was empty
  kAuthentication,       // wrong user name or password
  kCertificateName,      // the certificate's common name is not the user name
  kResources,            // no thread or memory to be had
  kUserConfig,           // the user's settings file could not be used
  kCount,
};
// The counter's name in the counters line ("handshakes", "per_source_handshakes", ...).
std::string_view RefusalName(Refusal reason);

// How long logins took, from the open request to the password check's answer (the wait for a
// worker included): counts per upper bound, as a histogram of cumulative buckets reads them.
inline constexpr std::array<double, 9> kLoginDurationBounds{0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30};  // seconds

struct LoginDurations {
  std::array<std::uint64_t, kLoginDurationBounds.size() + 1> buckets{};  // the last: above every bound
  std::uint64_t count = 0;
  double sum_seconds = 0;
};

// Lock-free counters shared by the server's tasks and its sessions.
struct Counters {
  // Adds one login's duration to the histogram.
  void LoginTook(std::chrono::nanoseconds took);

  void Refused(Refusal reason) { refused[static_cast<std::size_t>(reason)].fetch_add(1); }
  std::uint64_t RefusedCount(Refusal reason) const { return refused[static_cast<std::size_t>(reason)].load(); }

  std::array<std::atomic<std::uint64_t>, static_cast<std::size_t>(Refusal::kCount)> refused{};
  std::atomic<std::uint64_t> handshake_failures{0};  // TLS handshakes that failed or timed out
  std::atomic<std::uint64_t> accept_errors{0};       // failed accept calls (descriptors, memory)
  std::atomic<std::uint64_t> packets_in{0};          // from clients into the device
  std::atomic<std::uint64_t> bytes_in{0};
  std::atomic<std::uint64_t> packets_out{0};         // from the device to clients
  std::atomic<std::uint64_t> bytes_out{0};
  std::atomic<std::uint64_t> dropped_in{0};   // from clients: foreign source address, device error
  std::atomic<std::uint64_t> dropped_out{0};  // to clients: queue full or tunnel closing
  std::atomic<std::uint64_t> shed_at_entrance{0};  // to clients: shed by the tunnel's entrance on a long path
  std::array<std::atomic<std::uint64_t>, kLoginDurationBounds.size() + 1> login_buckets{};
  std::atomic<std::uint64_t> login_count{0};
  std::atomic<std::uint64_t> login_nanoseconds{0};
  std::atomic<std::uint64_t> dropped_client_to_client{0};  // from one client to another's address
  std::atomic<std::uint64_t> dropped_no_tunnel{0};  // read from the device for an address with no open tunnel
};

// What the server holds at one moment, with the counters' totals.
struct CounterSnapshot {
  std::uint64_t sessions = 0;      // open tunnels
  std::uint64_t connected = 0;     // past the handshake (open tunnels included)
  std::uint64_t handshakes = 0;    // TLS handshakes in progress
  std::uint64_t clients = 0;       // session objects not yet reaped
  std::uint64_t addresses = 0;     // pool addresses in use
  std::uint64_t login_queue = 0;   // logins waiting for a worker
  std::uint64_t login_checks = 0;  // password checks under way on the workers
  std::uint64_t login_workers_held = 0;  // workers in checks that no login waits for any more
  std::array<std::uint64_t, static_cast<std::size_t>(Refusal::kCount)> refused{};
  std::uint64_t handshake_failures = 0;
  std::uint64_t accept_errors = 0;
  std::uint64_t packets_in = 0, bytes_in = 0, packets_out = 0, bytes_out = 0;
  std::uint64_t dropped_in = 0, dropped_out = 0, dropped_client_to_client = 0, dropped_no_tunnel = 0,
                shed_at_entrance = 0;
  // Dropped by the kernel on the TUN device: packets for clients its queue had no room for
  // (tx), packets from clients it refused (rx).
  std::uint64_t device_tx_dropped = 0, device_rx_dropped = 0;
  LoginDurations logins;

  std::uint64_t Refused(Refusal reason) const { return refused[static_cast<std::size_t>(reason)]; }
  void Add(const Counters& counters);
  // The fields of the counters line: the figures above, refusals as "refused_<name>".
  log::Fields Fields() const;
};

}  // namespace vexlo::server
