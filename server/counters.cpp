// Counter names and the fields of the counters line.
#include "server/counters.h"

#include <algorithm>
#include <string>

namespace vexlo::server {

// Tallies refusals, traffic and login durations, and turns the totals into the fields of a log
// line. The atomic Counters are raised as events happen; CounterSnapshot::Add loads them into
// plain numbers, and Fields lays those out by name, with RefusalName supplying the part after
// "refused_". Add has to run before Fields, or the totals taken from Counters are still at their
// defaults.
std::string_view RefusalName(Refusal reason) {
  switch (reason) {
    case Refusal::kHandshakes: return "handshakes";
    case Refusal::kHandshakesPerSource: return "source_handshakes";
    case Refusal::kEvicted: return "evicted_handshakes";
    case Refusal::kSessions: return "sessions";
    case Refusal::kSessionsPerUser: return "user_sessions";
    case Refusal::kLoginsPerUser: return "user_logins";
    case Refusal::kLoginsPerSource: return "source_logins";
    case Refusal::kLoginBusy: return "login_busy";
    case Refusal::kNoAddress: return "no_address";
    case Refusal::kAuthentication: return "authentication";
    case Refusal::kCertificateName: return "certificate_name";
    case Refusal::kResources: return "resources";
    case Refusal::kUserConfig: return "user_config";
    case Refusal::kCount: break;
  }
  return "unknown";
}

// Raises one bucket per login, so the stored buckets are not cumulative. A login of 0.3 s passes
// 0.05, 0.1 and 0.25 and lands in bucket 3; 45 s passes all nine bounds and lands in bucket 9.
void Counters::LoginTook(std::chrono::nanoseconds took) {
  const double seconds = std::chrono::duration<double>(took).count();
  std::size_t bucket = 0;
  while (bucket < kLoginDurationBounds.size() && seconds > kLoginDurationBounds[bucket]) ++bucket;
  login_buckets[bucket].fetch_add(1);
  // A negative duration counts as zero; cast to unsigned as it is, it would add a huge number.
  login_nanoseconds.fetch_add(static_cast<std::uint64_t>(std::max<std::int64_t>(took.count(), 0)));
  login_count.fetch_add(1);
}

// Overwrites rather than sums, and leaves figures such as sessions and device_tx_dropped as they
// were. Each counter is loaded by itself, so totals may be a few events apart.
void CounterSnapshot::Add(const Counters& c) {
  for (std::size_t i = 0; i < refused.size(); ++i) refused[i] = c.refused[i].load();
  handshake_failures = c.handshake_failures.load();
  accept_errors = c.accept_errors.load();
  packets_in = c.packets_in.load();
  bytes_in = c.bytes_in.load();
  packets_out = c.packets_out.load();
  bytes_out = c.bytes_out.load();
  dropped_in = c.dropped_in.load();
  dropped_out = c.dropped_out.load();
  for (std::size_t i = 0; i < logins.buckets.size(); ++i) logins.buckets[i] = c.login_buckets[i].load();
  logins.count = c.login_count.load();
  logins.sum_seconds = static_cast<double>(c.login_nanoseconds.load()) / 1e9;
  dropped_client_to_client = c.dropped_client_to_client.load();
  dropped_no_tunnel = c.dropped_no_tunnel.load();
  shed_at_entrance = c.shed_at_entrance.load();
}

log::Fields CounterSnapshot::Fields() const {
  log::Fields f{
      {"sessions", sessions},           {"connected", connected},
      {"handshakes", handshakes},       {"addresses", addresses},
      {"login_queue", login_queue},     {"login_checks", login_checks},
      {"login_workers_held", login_workers_held},
      {"handshake_failures", handshake_failures},
      {"accept_errors", accept_errors}, {"packets_in", packets_in},
      {"bytes_in", bytes_in},           {"packets_out", packets_out},
      {"bytes_out", bytes_out},         {"dropped_in", dropped_in},
      {"dropped_out", dropped_out},     {"dropped_client_to_client", dropped_client_to_client},
      {"dropped_no_tunnel", dropped_no_tunnel},
      {"device_tx_dropped", device_tx_dropped}, {"device_rx_dropped", device_rx_dropped},
      {"shed_at_entrance", shed_at_entrance},
  };
  for (std::size_t i = 0; i < refused.size(); ++i) {
    // Index 1, for example, gives "refused_source_handshakes".
    f.emplace("refused_" + std::string(RefusalName(static_cast<Refusal>(i))), refused[i]);
  }
  return f;
}

}  // namespace vexlo::server
