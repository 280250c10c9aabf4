// The sender's figures of a TCP socket on Linux, from TCP_INFO, and its pacing cap.
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <limits>

#include "common/aqm/queue_delay.h"

namespace vexlo::aqm {

std::optional<SocketFigures> ReadSocketFigures(net::detail::SocketHandle socket) {
  tcp_info info{};
  socklen_t size = sizeof info;
  if (getsockopt(static_cast<int>(socket), IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return std::nullopt;
  // Kernels before 4.18 leave out the count of delivered segments.
  if (size < offsetof(tcp_info, tcpi_delivered) + sizeof info.tcpi_delivered) return std::nullopt;
  SocketFigures figures;
  figures.unsent_bytes = info.tcpi_notsent_bytes;
  figures.rtt = std::chrono::microseconds(info.tcpi_rtt);
  figures.min_rtt = std::chrono::microseconds(info.tcpi_min_rtt);
  figures.delivered = info.tcpi_delivered;
  figures.retransmitted = info.tcpi_total_retrans;
  figures.mss = info.tcpi_snd_mss;
  return figures;
}

bool CapSendingRate(net::detail::SocketHandle socket, std::uint64_t bytes_per_second) {
  // The option takes 32 bits on every kernel (64 since 4.20 when given 8 bytes); all ones is
  // no cap.
  constexpr std::uint64_t kNone = std::numeric_limits<unsigned>::max();
  const unsigned rate = static_cast<unsigned>(bytes_per_second == 0 || bytes_per_second >= kNone ? kNone : bytes_per_second);
  return setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_MAX_PACING_RATE, &rate, sizeof rate) == 0;
}

}  // namespace vexlo::aqm
