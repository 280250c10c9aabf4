// Linux: a TUN device from /dev/net/tun (IFF_TUN | IFF_NO_PI), configured with the ip tool.
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "common/tun/interface_commands.h"
#include "common/tun/ipv4_address.h"
#include "common/tun/tap_adapter.h"

namespace vexlo::tun {
namespace {

Error SystemError(const std::string& what, int code) { return Error::New(what + ": " + std::strerror(code)); }

// Read waits in poll on the device and an eventfd; Close signals the eventfd, waits until no
// call is inside the device, then closes the descriptor. That order keeps a blocked Read from
// waking on a descriptor number that was already closed and reused.
class LinuxTunAdapter final : public TapAdapter {
 public:
  LinuxTunAdapter(int device, int wake, std::string name) : device_(device), wake_(wake), name_(std::move(name)) {}
  ~LinuxTunAdapter() override {
    (void)Close();
    close(wake_);
  }

  Result<std::size_t> Read(std::span<std::uint8_t> packet) override {
    if (!Enter()) return Error::New("read on closed tun device");
    Result<std::size_t> result = ReadInside(packet);
    Leave();
    return result;
  }

  Result<std::size_t> Write(std::span<const std::uint8_t> packet) override {
    if (!Enter()) return Error::New("write on closed tun device");
    Result<std::size_t> result = Error::New("write on closed tun device");
    for (;;) {
      ssize_t n = write(device_, packet.data(), packet.size());
      if (n >= 0) {
        result = static_cast<std::size_t>(n);
      } else if (errno == EINTR) {
        continue;
      } else {
        result = SystemError("write " + name_, errno);
      }
      break;
    }
    Leave();
    return result;
  }

  Error Close() override {
    std::unique_lock lock(mutex_);
    if (closed_) return Error();
    closed_ = true;
    std::uint64_t one = 1;
    (void)!write(wake_, &one, sizeof one);
    idle_.wait(lock, [&] { return inside_ == 0; });
    if (close(device_) != 0) return SystemError("close " + name_, errno);
    return Error();
  }

  std::string Name() const override { return name_; }

 private:
  bool Enter() {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    ++inside_;
    return true;
  }
  void Leave() {
    std::lock_guard lock(mutex_);
    if (--inside_ == 0) idle_.notify_all();
  }

  // The descriptor is non-blocking: a read comes first, and poll waits only when the device
  // has nothing queued, so a busy device costs one system call per packet instead of two.
  Result<std::size_t> ReadInside(std::span<std::uint8_t> packet) {
    for (;;) {
      ssize_t n = read(device_, packet.data(), packet.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR) continue;
      // A device deleted under the descriptor answers reads with EBADFD (and poll with POLLERR).
      if (errno == EBADFD) return Error::New("tun device " + name_ + " went away");
      if (errno != EAGAIN) return SystemError("read " + name_, errno);
      pollfd fds[2] = {{device_, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return SystemError("poll " + name_, errno);
      }
      if (fds[1].revents != 0) return Error::New("read on closed tun device");
      if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return Error::New("tun device " + name_ + " went away");
    }
  }

  const int device_;
  const int wake_;
  const std::string name_;
  std::mutex mutex_;  // guards closed_ and inside_
  std::condition_variable idle_;
  bool closed_ = false;
  int inside_ = 0;  // Read and Write calls currently using device_
};

}  // namespace

Result<std::unique_ptr<TapAdapter>> OpenTapAdapter(std::string_view network_cidr) {
  if (auto network = ParseCidr(network_cidr); !network) return network.error();
  int device = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (device < 0) return SystemError("open /dev/net/tun", errno);
  ifreq request{};
  request.ifr_flags = IFF_TUN | IFF_NO_PI;
  if (ioctl(device, TUNSETIFF, &request) != 0) {
    int code = errno;
    close(device);
    return SystemError("create tun device", code);
  }
  int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    int code = errno;
    close(device);
    return SystemError("eventfd", code);
  }
  std::string name(request.ifr_name, strnlen(request.ifr_name, IFNAMSIZ));
  return std::unique_ptr<TapAdapter>(std::make_unique<LinuxTunAdapter>(device, wake, std::move(name)));
}

std::shared_ptr<InterfaceCommands> NewPlatformInterfaceCommands() { return NewIpInterfaceCommands(); }

}  // namespace vexlo::tun
