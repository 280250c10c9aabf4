// Counter names and the fields of the counters line.
#include "server/counters.h"

#include <string>

namespace vexlo::server {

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
    case Refusal::kCount: break;
  }
  return "unknown";
}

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
}

log::Fields CounterSnapshot::Fields() const {
  log::Fields f{
      {"sessions", sessions},           {"connected", connected},
      {"handshakes", handshakes},       {"addresses", addresses},
      {"login_queue", login_queue},     {"handshake_failures", handshake_failures},
      {"accept_errors", accept_errors}, {"packets_in", packets_in},
      {"bytes_in", bytes_in},           {"packets_out", packets_out},
      {"bytes_out", bytes_out},         {"dropped_in", dropped_in},
      {"dropped_out", dropped_out},     {"login_checks", login_checks},
  };
  for (std::size_t i = 0; i < refused.size(); ++i) {
    f.emplace("refused_" + std::string(RefusalName(static_cast<Refusal>(i))), refused[i]);
  }
  return f;
}

}  // namespace vexlo::server
