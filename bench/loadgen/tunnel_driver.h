// Inside the load generator only: many tunnels driven by a few event loops, one epoll set per
// thread, each tunnel's TLS connection non-blocking from the connect to the close.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/errors/error.h"

namespace vexlo::loadgen {

struct DriverOptions {
  std::string server_ip;  // dotted IPv4, also checked against the server's certificate
  std::uint16_t server_port = 443;
  std::string ca_file, cert_file, key_file;  // PEM
  std::string user_prefix;                   // tunnel i logs in as prefix + (first_user + i)
  int first_user = 1;
  std::string password;
  int count = 0;
  std::uint32_t first_source = 0;  // host order; tunnel i binds to first_source + i (0: any)
  int threads = 4;
  int concurrency = 0;       // attempts under way at once (0: no bound, all start together)
  int max_attempts = 0;      // attempts in a row before giving up (0: no bound)
  double packet_rate = 0;    // packets per second per open tunnel (0: idle)
  int packet_size = 100;     // bytes of each IPv4 packet sent
  std::chrono::seconds attempt_timeout{90};
  std::chrono::seconds ping_interval{120};
};

// What became of one tunnel, for the report.
struct TunnelResult {
  int index = 0;
  bool connected = false;     // open when the generator stopped
  std::int64_t refused = 0;   // the refusal code that ended it, 0 when none
  bool gave_up = false;       // max_attempts reached
  std::int64_t connect_ms = -1;  // from its first attempt to its first open result accepted
  int attempts = 0;
  int busy = 0;     // close messages before the open result
  int dropped = 0;  // attempts that ended without a message: refused connect, reset, handshake, time-out
  int lost = 0;     // open tunnels the server closed or lost
  std::string address;  // the tunnel address last given
};

// Figures every loop adds to while it runs, for the progress line.
struct Progress {
  std::atomic<int> connected{0};  // open now
  std::atomic<int> settled{0};    // connected once, refused or given up
  std::atomic<int> refused{0};
  std::atomic<int> gave_up{0};
  std::atomic<int> busy{0};
  std::atomic<int> dropped{0};
  std::atomic<int> lost{0};
  std::atomic<std::int64_t> packets_sent{0};
  std::atomic<std::int64_t> packets_received{0};
};

class Driver {
 public:
  static Result<std::unique_ptr<Driver>> Start(const DriverOptions& options, Progress& progress);
  virtual ~Driver() = default;
  // Stops every loop, closes every connection and returns each tunnel's result in index order.
  virtual std::vector<TunnelResult> Stop() = 0;
};

}  // namespace vexlo::loadgen
