// Writing the counters in the text exposition format.
#include "server/metrics.h"

#include <cstdint>
#include <cstdio>
#include <map>

namespace vexlo::server {
namespace {

// Builds a scrape's text in memory, line by line. Writer appends to one string: Family opens a
// metric and the Sample calls after it must use the same name, so the order of calls is the order
// of the output. RenderMetrics feeds it a counter snapshot, while TrafficByUser first folds
// sessions into sums that RenderUserMetrics then prints. Names are passed without their prefix,
// which Writer adds, and labels arrive already formatted, so free text has to go through
// LabelValue first.
class Writer {
 public:
  void Family(std::string_view name, std::string_view type, std::string_view help) {
    out_ += "# HELP vexlo_server_";
    out_ += name;
    out_ += ' ';
    out_ += help;
    out_ += "\n# TYPE vexlo_server_";
    out_ += name;
    out_ += ' ';
    out_ += type;
    out_ += '\n';
  }
  // Whole numbers print exactly here, the double overload rounds. A plain int argument would be
  // ambiguous between the two and not compile, hence the explicit std::uint64_t{1} for build_info.
  void Sample(std::string_view name, std::string_view labels, std::uint64_t value) {
    Start(name, labels);
    out_ += std::to_string(value);
    out_ += '\n';
  }
  void Sample(std::string_view name, std::string_view labels, double value) {
    Start(name, labels);
    char text[64];
    // Nine significant digits without trailing zeros: 31.5 stays 31.5, and 1234567890.4 becomes
    // 1.23456789e+09. The result fits the buffer for any double.
    std::snprintf(text, sizeof(text), "%.9g", value);
    out_ += text;
    out_ += '\n';
  }
  void Gauge(std::string_view name, std::string_view help, std::uint64_t value) {
    Family(name, "gauge", help);
    Sample(name, "", value);
  }
  void Counter(std::string_view name, std::string_view help, std::uint64_t value) {
    // The suffixed name serves both calls, so family and sample agree: bytes_in becomes
    // bytes_in_total in each.
    std::string total = std::string(name) + "_total";
    Family(total, "counter", help);
    Sample(total, "", value);
  }
  // Moves the text out, so it has to be the last call on a Writer.
  std::string Take() { return std::move(out_); }

 private:
  void Start(std::string_view name, std::string_view labels) {
    out_ += "vexlo_server_";
    out_ += name;
    // Without labels the braces are left out altogether; with them, labels is the finished text
    // between the braces.
    if (!labels.empty()) {
      out_ += '{';
      out_ += labels;
      out_ += '}';
    }
    out_ += ' ';
  }
  std::string out_;
};

// A label value with the three characters the format escapes.
std::string LabelValue(std::string_view value) {
  std::string out;
  for (char c : value) {
    if (c == '\\' || c == '"') out += '\\';
    // A raw line break would end the sample in the middle of its label, so it becomes a backslash
    // and an n, and continue keeps the original character out.
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out;
}

std::string Bound(double seconds) {
  char text[32];
  // %g gives the short form, 0.05 and 30, where std::to_string would give 0.050000. The text is
  // part of the series' identity, so another format would start new series.
  std::snprintf(text, sizeof(text), "%g", seconds);
  return text;
}

}  // namespace

std::string RenderMetrics(const CounterSnapshot& s, std::string_view version) {
  Writer w;
  w.Family("build_info", "gauge", "The server's version; always 1.");
  w.Sample("build_info", "version=\"" + LabelValue(version) + "\"", std::uint64_t{1});

  w.Gauge("sessions", "Open tunnels.", s.sessions);
  w.Gauge("connected", "Connections past their TLS handshake, open tunnels included.", s.connected);
  w.Gauge("handshakes", "TLS handshakes in progress.", s.handshakes);
  w.Gauge("addresses", "Pool addresses in use.", s.addresses);
  w.Gauge("login_queue", "Logins waiting for a worker.", s.login_queue);
  w.Gauge("login_workers_held", "Login workers held by checks that no login waits for any more.",
          s.login_workers_held);

  w.Counter("packets_in", "Packets from clients written into the device.", s.packets_in);
  w.Counter("bytes_in", "Bytes from clients written into the device.", s.bytes_in);
  w.Counter("packets_out", "Packets from the device sent to clients.", s.packets_out);
  w.Counter("bytes_out", "Bytes from the device sent to clients.", s.bytes_out);
  w.Counter("dropped_in", "Packets from clients dropped (foreign source address, device error).", s.dropped_in);
  w.Counter("dropped_out", "Packets to clients dropped (queue full, tunnel closing).", s.dropped_out);
  w.Counter("dropped_client_to_client", "Packets from one client to another's tunnel address, dropped.",
            s.dropped_client_to_client);
  w.Counter("dropped_no_tunnel", "Packets read from the device for an address with no open tunnel, dropped.",
            s.dropped_no_tunnel);
  w.Counter("device_tx_dropped",
            "Packets for clients that the kernel dropped because the TUN device's queue was full (its tx_dropped).",
            s.device_tx_dropped);
  w.Counter("device_rx_dropped", "Packets from clients that the kernel dropped on the TUN device (its rx_dropped).",
            s.device_rx_dropped);
  w.Counter("shed_at_entrance", "Packets to clients shed at the tunnel's entrance to keep a long path's queue short.",
            s.shed_at_entrance);
  w.Counter("handshake_failures", "TLS handshakes that failed or timed out.", s.handshake_failures);
  w.Counter("accept_errors", "Failed accepts (no descriptors, no memory).", s.accept_errors);

  w.Family("refused_total", "counter", "Connections and tunnels refused, by reason.");
  // The index is cast to Refusal, so the array has to follow the enum's order. Reasons still at
  // zero are written too.
  for (std::size_t i = 0; i < s.refused.size(); ++i) {
    w.Sample("refused_total", "reason=\"" + std::string(RefusalName(static_cast<Refusal>(i))) + "\"", s.refused[i]);
  }

  w.Family("login_duration_seconds", "histogram",
           "Time from an open request to its password check's answer, the wait for a worker included.");
  // The snapshot counts each login in one bucket, but an le bucket includes all shorter ones, so a
  // running sum is written: 1, 0, 2 comes out as 1, 1, 3.
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i < kLoginDurationBounds.size(); ++i) {
    cumulative += s.logins.buckets[i];
    w.Sample("login_duration_seconds_bucket", "le=\"" + Bound(kLoginDurationBounds[i]) + "\"", cumulative);
  }
  // The last bucket holds the logins above the largest bound. It must lie past the buckets the
  // loop has read, or its logins would be counted twice.
  cumulative += s.logins.buckets.back();
  w.Sample("login_duration_seconds_bucket", "le=\"+Inf\"", cumulative);
  w.Sample("login_duration_seconds_sum", "", s.logins.sum_seconds);
  w.Sample("login_duration_seconds_count", "", cumulative);  // the same moment as the buckets
  return w.Take();
}

std::vector<UserTraffic> TrafficByUser(const std::vector<SessionFacts>& sessions) {
  // The ordered map provides the sorting by user name that the result promises.
  std::map<std::string, UserTraffic> by_user;
  for (const SessionFacts& s : sessions) {
    if (s.user.empty() || !s.address) continue;  // no tunnel yet
    // The first session of a user creates an entry with zero sums; later ones add to it.
    UserTraffic& u = by_user[s.user];
    u.user = s.user;
    ++u.tunnels;
    u.bytes_in += s.bytes_in;
    u.packets_in += s.packets_in;
    u.bytes_out += s.bytes_out;
    u.packets_out += s.packets_out;
  }
  std::vector<UserTraffic> out;
  for (auto& [name, traffic] : by_user) out.push_back(std::move(traffic));
  return out;
}

std::string RenderUserMetrics(const std::vector<UserTraffic>& users) {
  Writer w;
  struct Figure {
    const char* name;
    const char* help;
    // A pointer to member lets one loop print all five figures; a new figure needs only a row in
    // the table.
    std::uint64_t UserTraffic::*field;
  } const figures[] = {
      {"user_tunnels", "Open tunnels of the user.", &UserTraffic::tunnels},
      {"user_bytes_in", "Bytes from the user's open tunnels into the device.", &UserTraffic::bytes_in},
      {"user_packets_in", "Packets from the user's open tunnels into the device.", &UserTraffic::packets_in},
      {"user_bytes_out", "Bytes from the device to the user's open tunnels.", &UserTraffic::bytes_out},
      {"user_packets_out", "Packets from the device to the user's open tunnels.", &UserTraffic::packets_out},
  };
  // Figures outside, users inside: the format wants all samples of a metric together under its
  // TYPE line. Without users only the HELP and TYPE lines remain.
  for (const Figure& f : figures) {
    w.Family(f.name, "gauge", f.help);
    for (const UserTraffic& u : users) w.Sample(f.name, "user=\"" + LabelValue(u.user) + "\"", u.*f.field);
  }
  return w.Take();
}

}  // namespace vexlo::server
