// vexlo-loadgen: opens many tunnels to a server from one process, keeps them open (idle, or
// sending a given rate of packets) until it is stopped, and reports what became of each.
#include <arpa/inet.h>
#include <signal.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "bench/loadgen/tunnel_driver.h"

namespace {

using namespace vexlo::loadgen;

constexpr char kUsage[] = R"(usage: vexlo-loadgen --server IP:PORT --ca FILE --cert FILE --key FILE
                     --users PREFIX --password-file FILE --count N [options]
  --server IP:PORT      the server (its certificate must name IP)
  --ca, --cert, --key   PEM files: the server's CA, the client certificate and its key
  --users PREFIX        tunnel i (from 0) logs in as PREFIX followed by --first-user + i
  --first-user N        the number of the first user (default 1)
  --password-file FILE  the password of every user, on the first line
  --count N             tunnels to open
  --source IP           tunnel i binds its connection to IP + i (default: any address)
  --threads N           event loops (default 4)
  --concurrency N       attempts under way at once (default 0: all start together)
  --max-attempts N      attempts in a row before a tunnel gives up (default 0: never)
  --packet-rate R       packets per second each open tunnel sends (default 0: idle)
  --packet-size N       bytes per packet (default 100)
  --report FILE         one line per tunnel when stopped
Progress goes to standard output once a second; "settled" is printed once every tunnel has
connected, been refused or given up. SIGTERM or SIGINT stops it.
)";

[[noreturn]] void Usage(const std::string& why) {
  std::cerr << "vexlo-loadgen: " << why << "\n" << kUsage;
  std::exit(2);
}

int Number(const std::string& flag, const std::string& text, int least) {
  char* end = nullptr;
  const long v = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || v < least || v > 1000000) Usage(flag + ": not a number from " + std::to_string(least));
  return static_cast<int>(v);
}

DriverOptions Parse(int argc, char** argv, std::string& report) {
  DriverOptions o;
  std::string password_file;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--help") {
      std::cout << kUsage;
      std::exit(0);
    }
    if (i + 1 >= argc) Usage(flag + " needs a value");
    const std::string value = argv[++i];
    if (flag == "--server") {
      const auto colon = value.rfind(':');
      if (colon == std::string::npos) Usage("--server: IP:PORT");
      o.server_ip = value.substr(0, colon);
      o.server_port = static_cast<std::uint16_t>(Number(flag, value.substr(colon + 1), 1));
    } else if (flag == "--ca") {
      o.ca_file = value;
    } else if (flag == "--cert") {
      o.cert_file = value;
    } else if (flag == "--key") {
      o.key_file = value;
    } else if (flag == "--users") {
      o.user_prefix = value;
    } else if (flag == "--first-user") {
      o.first_user = Number(flag, value, 0);
    } else if (flag == "--password-file") {
      password_file = value;
    } else if (flag == "--count") {
      o.count = Number(flag, value, 1);
    } else if (flag == "--source") {
      in_addr a{};
      if (inet_pton(AF_INET, value.c_str(), &a) != 1) Usage("--source: not an IPv4 address");
      o.first_source = ntohl(a.s_addr);
    } else if (flag == "--threads") {
      o.threads = Number(flag, value, 1);
    } else if (flag == "--concurrency") {
      o.concurrency = Number(flag, value, 0);
    } else if (flag == "--max-attempts") {
      o.max_attempts = Number(flag, value, 0);
    } else if (flag == "--packet-rate") {
      o.packet_rate = Number(flag, value, 0);
    } else if (flag == "--packet-size") {
      o.packet_size = Number(flag, value, 28);
    } else if (flag == "--report") {
      report = value;
    } else {
      Usage("unknown option " + flag);
    }
  }
  if (o.server_ip.empty() || o.ca_file.empty() || o.cert_file.empty() || o.key_file.empty() || o.user_prefix.empty() ||
      password_file.empty() || o.count == 0) {
    Usage("--server, --ca, --cert, --key, --users, --password-file and --count are needed");
  }
  std::ifstream in(password_file);
  if (!std::getline(in, o.password) || o.password.empty()) Usage("--password-file: no password on its first line");
  return o;
}

void WriteReport(const std::string& path, const DriverOptions& o, const std::vector<TunnelResult>& results) {
  std::ofstream out(path);
  out << "# tunnel user outcome connect_ms attempts busy dropped lost address\n";
  for (const TunnelResult& r : results) {
    const std::string outcome = r.refused != 0 ? "refused:" + std::to_string(r.refused)
                                : r.gave_up    ? "gave-up"
                                : r.connected  ? "connected"
                                : r.connect_ms >= 0 ? "lost"
                                                    : "never";
    out << r.index << ' ' << o.user_prefix << (o.first_user + r.index) << ' ' << outcome << ' ' << r.connect_ms << ' '
        << r.attempts << ' ' << r.busy << ' ' << r.dropped << ' ' << r.lost << ' '
        << (r.address.empty() ? "-" : r.address) << '\n';
  }
}

std::int64_t Percentile(std::vector<std::int64_t> v, double p) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  const auto rank = static_cast<std::size_t>(std::max(1.0, p * static_cast<double>(v.size()) + 0.999999));
  return v[std::min(rank, v.size()) - 1];
}

}  // namespace

int main(int argc, char** argv) {
  std::string report;
  const DriverOptions options = Parse(argc, argv, report);
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
    if (files.rlim_cur < static_cast<rlim_t>(options.count) + 64) {
      std::cerr << "vexlo-loadgen: the descriptor limit (" << files.rlim_cur << ") is too low for " << options.count
                << " tunnels\n";
      return 1;
    }
  }
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);  // the loops inherit it

  Progress progress;
  const auto began = std::chrono::steady_clock::now();
  auto driver = Driver::Start(options, progress);
  if (!driver) {
    std::cerr << "vexlo-loadgen: " << driver.error().Message() << "\n";
    return 1;
  }
  bool settled = false;
  for (;;) {
    timespec second{1, 0};
    const int signal = sigtimedwait(&stop_signals, nullptr, &second);
    if (signal == SIGTERM || signal == SIGINT) break;
    const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    std::printf("loadgen: t=%.1f s connected=%d refused=%d gave_up=%d busy=%d dropped=%d lost=%d sent=%lld received=%lld\n",
                t, progress.connected.load(), progress.refused.load(), progress.gave_up.load(), progress.busy.load(),
                progress.dropped.load(), progress.lost.load(), static_cast<long long>(progress.packets_sent.load()),
                static_cast<long long>(progress.packets_received.load()));
    if (!settled && progress.settled.load() >= options.count) {
      settled = true;
      std::printf("loadgen: settled after %.1f s: %d connected, %d refused, %d gave up\n", t, progress.connected.load(),
                  progress.refused.load(), progress.gave_up.load());
    }
    std::fflush(stdout);
  }
  const std::vector<TunnelResult> results = (*driver)->Stop();
  std::vector<std::int64_t> times;
  int connected = 0, busy_tunnels = 0, busy = 0, dropped = 0, refused = 0, gave_up = 0;
  for (const TunnelResult& r : results) {
    if (r.connect_ms >= 0) times.push_back(r.connect_ms);
    connected += r.connected ? 1 : 0;
    busy_tunnels += r.busy > 0 ? 1 : 0;
    busy += r.busy;
    dropped += r.dropped;
    refused += r.refused != 0 ? 1 : 0;
    gave_up += r.gave_up ? 1 : 0;
  }
  std::printf("loadgen: summary tunnels=%d ever_connected=%zu connected=%d refused=%d gave_up=%d busy_tunnels=%d "
              "busy=%d dropped=%d connect_ms_p50=%lld connect_ms_p90=%lld connect_ms_max=%lld\n",
              options.count, times.size(), connected, refused, gave_up, busy_tunnels, busy, dropped,
              static_cast<long long>(Percentile(times, 0.5)), static_cast<long long>(Percentile(times, 0.9)),
              static_cast<long long>(Percentile(times, 1.0)));
  std::fflush(stdout);
  if (!report.empty()) WriteReport(report, options, results);
  return 0;
}
