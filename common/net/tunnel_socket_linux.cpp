// The tunnel connection's socket options on Linux.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstring>

#include "common/net/tunnel_socket.h"

namespace vexlo::net {
namespace {

// Newer than the C library's headers (Linux 6.15); an older kernel refuses them.
constexpr int kTcpRtoMinUs = 45;
constexpr int kTcpDelackMaxUs = 46;

// Borrows the descriptor and does not close it.
class SystemSetter final : public SocketOptionSetter {
 public:
  explicit SystemSetter(int fd) : fd_(fd) {}
  bool Set(int level, int name, const void* value, std::size_t size) override {
    return setsockopt(fd_, level, name, value, static_cast<socklen_t>(size)) == 0;
  }

 private:
  const int fd_;
};

// These options take an int by address; the largest value passed, 524288, fits.
bool SetInt(SocketOptionSetter& setter, int name, unsigned value) {
  const int v = static_cast<int>(value);
  return setter.Set(IPPROTO_TCP, name, &v, sizeof v);
}

}  // namespace

TunnelTuning ApplyTunnelTuning(SocketOptionSetter& setter) {
  TunnelTuning done;
  // The name goes with its length, without the closing NUL. Only a success is recorded, so after a
  // refusal congestion stays empty and the log text says default.
  if (setter.Set(IPPROTO_TCP, TCP_CONGESTION, kTunnelCongestion, std::strlen(kTunnelCongestion))) {
    done.congestion = kTunnelCongestion;
  }
  // Each option is tried whatever became of the others, so an older kernel can still take this one
  // and refuse the next two.
  done.notsent_lowat = SetInt(setter, TCP_NOTSENT_LOWAT, static_cast<unsigned>(kTunnelNotSentLowat));
  done.rto_min = SetInt(setter, kTcpRtoMinUs, kTunnelRtoMinUs);
  done.delack_max = SetInt(setter, kTcpDelackMaxUs, kTunnelDelackMaxUs);
  return done;
}

TunnelTuning TuneTunnelSocket(detail::SocketHandle socket) {
  // On Linux the handle is a file descriptor, hence the int.
  SystemSetter setter(static_cast<int>(socket));
  return ApplyTunnelTuning(setter);
}

}  // namespace vexlo::net
