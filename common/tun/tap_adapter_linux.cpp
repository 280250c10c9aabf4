// Linux: a TUN device from /dev/net/tun (IFF_TUN | IFF_NO_PI), configured with the ip tool,
// with segmentation offload (IFF_VNET_HDR, TUNSETOFFLOAD) when the kernel grants it.
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>

#include "common/log/log.h"
#include "common/net/ipv4_address.h"
#include "common/os/system_error.h"
#include "common/sync/call_gate.h"
#include "common/tun/packet_offload.h"
#include "common/tun/tap_adapter.h"

namespace vexlo::tun {
namespace {

// Read waits in poll on the device and an eventfd; Close signals the eventfd, waits until no
// call is inside the device, then closes the descriptor. That order keeps a blocked Read from
// waking on a descriptor number that was already closed and reused.
//
// With offload, every packet on the descriptor has an OffloadHeader before it: reads may be
// TCP super-packets of up to 64 KiB, split here into MTU-sized packets, and WriteMany hands runs
// of one TCP stream's segments to the kernel as one write. A device without offload reads and
// writes bare packets, one per system call.
class LinuxTunAdapter final : public TapAdapter {
 public:
  static constexpr std::int64_t kForever = -1;

  LinuxTunAdapter(int device, int wake, std::string name, bool offload)
      : device_(device), wake_(wake), name_(std::move(name)), offload_(offload) {
    if (offload_) read_buffer_.resize(kOffloadHeaderSize + kMaxOffloadPacket);
  }
  ~LinuxTunAdapter() override {
    (void)Close();
    close(wake_);
  }

  Result<std::size_t> Read(std::span<std::uint8_t> packet) override {
    if (!offload_) {
      if (!gate_.Enter()) return Error::New("read on closed tun device");
      Result<std::optional<std::size_t>> result = ReadInside(packet, kForever);
      gate_.Leave();
      if (!result) return result.error();
      return **result;
    }
    // One large read may stand for many packets; they are handed out one per call.
    while (next_pending_ == pending_.size()) {
      pending_.clear();
      next_pending_ = 0;
      if (Error error = ReadMany(pending_, packet.size())) return error;
    }
    const std::vector<std::uint8_t>& next = pending_[next_pending_++];
    const std::size_t n = std::min(next.size(), packet.size());
    std::memcpy(packet.data(), next.data(), n);
    return n;
  }

  Error ReadMany(std::vector<std::vector<std::uint8_t>>& packets, std::size_t buffer_size) override {
    if (!offload_) return TapAdapter::ReadMany(packets, buffer_size);
    return ReadOnce(packets, buffer_size, kForever);
  }

  bool HasBoundedRead() const override { return true; }

  Error ReadManyFor(std::vector<std::vector<std::uint8_t>>& packets, std::size_t buffer_size,
                    std::chrono::milliseconds wait) override {
    return ReadOnce(packets, buffer_size, std::max<std::int64_t>(0, wait.count()));
  }

  Result<std::size_t> Write(std::span<const std::uint8_t> packet) override {
    if (!gate_.Enter()) return Error::New("write on closed tun device");
    Result<std::size_t> result = Error::New("write on closed tun device");
    if (offload_) {
      std::array<std::uint8_t, kOffloadHeaderSize> none{};
      iovec pieces[2] = {{none.data(), none.size()}, {const_cast<std::uint8_t*>(packet.data()), packet.size()}};
      result = WriteInside(pieces, 2);
      if (result) result = *result > none.size() ? *result - none.size() : 0;
    } else {
      iovec piece{const_cast<std::uint8_t*>(packet.data()), packet.size()};
      result = WriteInside(&piece, 1);
    }
    gate_.Leave();
    return result;
  }

  WriteResult WriteMany(std::span<const std::span<const std::uint8_t>> packets) override {
    if (!offload_) return TapAdapter::WriteMany(packets);
    WriteResult result;
    if (!gate_.Enter()) {
      result.error = Error::New("write on closed tun device");
      return result;
    }
    for (const CoalescedRun& run : PlanCoalescing(packets)) {
      if (result.error = WriteRun(packets, run); result.error) break;
      result.written += run.count;
    }
    gate_.Leave();
    return result;
  }

  Error Close() override {
    if (!gate_.Shut()) return Error();
    std::uint64_t one = 1;
    (void)!write(wake_, &one, sizeof one);
    gate_.WaitUntilEmpty();
    if (close(device_) != 0) return os::SystemError("close " + name_, errno);
    return Error();
  }

  std::string Name() const override { return name_; }

  int ReadinessHandle() const override { return device_; }

 private:
  // One read from the host, waiting at most wait_ms (kForever: no bound): a bare packet in a
  // buffer of buffer_size, or with offload what its header and payload stand for.
  Error ReadOnce(std::vector<std::vector<std::uint8_t>>& packets, std::size_t buffer_size, std::int64_t wait_ms) {
    if (!gate_.Enter()) return Error::New("read on closed tun device");
    if (!offload_) {
      std::vector<std::uint8_t> packet(buffer_size);
      Result<std::optional<std::size_t>> n = ReadInside(packet, wait_ms);
      gate_.Leave();
      if (!n) return n.error();
      if (*n && **n > 0) {
        packet.resize(**n);
        packets.push_back(std::move(packet));
      }
      return Error();
    }
    Result<std::optional<std::size_t>> n = ReadInside(read_buffer_, wait_ms);
    gate_.Leave();
    if (!n) return n.error();
    if (!*n || **n < kOffloadHeaderSize) return Error();
    std::span<const std::uint8_t> bytes(read_buffer_.data(), **n);
    OffloadHeader header = ParseOffloadHeader(bytes.first<kOffloadHeaderSize>());
    if (Error error = Split(header, bytes.subspan(kOffloadHeaderSize), packets)) {
      // One unusable packet from the host is dropped, not the end of the device.
      log::Debug("dropping a packet from ", name_, ": ", error);
    }
    return Error();
  }

  // The descriptor is non-blocking: a read comes first, and poll waits only when the device
  // has nothing queued, so a busy device costs one system call per packet instead of two.
  // Nothing (nullopt) when the device stayed empty for wait_ms.
  Result<std::optional<std::size_t>> ReadInside(std::span<std::uint8_t> packet, std::int64_t wait_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max<std::int64_t>(0, wait_ms));
    for (;;) {
      ssize_t n = read(device_, packet.data(), packet.size());
      if (n >= 0) return std::optional<std::size_t>(static_cast<std::size_t>(n));
      if (errno == EINTR) continue;
      // A device deleted under the descriptor answers reads with EBADFD (and poll with POLLERR).
      if (errno == EBADFD) return Error::New("tun device " + name_ + " went away");
      if (errno != EAGAIN) return os::SystemError("read " + name_, errno);
      int timeout = -1;
      if (wait_ms != kForever) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) return std::optional<std::size_t>();
        timeout = static_cast<int>(std::min<std::int64_t>(left, 60'000));
      }
      pollfd fds[2] = {{device_, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (poll(fds, 2, timeout) < 0) {
        if (errno == EINTR) continue;
        return os::SystemError("poll " + name_, errno);
      }
      if (fds[1].revents != 0) return Error::New("read on closed tun device");
      if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return Error::New("tun device " + name_ + " went away");
    }
  }

  // One write: a single packet behind an empty header, or a coalesced run behind its own
  // header and merged IP and TCP headers, followed by each segment's payload.
  Error WriteRun(std::span<const std::span<const std::uint8_t>> packets, const CoalescedRun& run) {
    std::array<std::uint8_t, kOffloadHeaderSize> header_bytes{};
    std::array<std::uint8_t, kMaxCoalescedHeaders> headers{};
    std::array<iovec, 2 + kMaxCoalescedSegments> pieces;
    std::size_t count = 0;
    std::size_t expected = kOffloadHeaderSize;
    pieces[count++] = {header_bytes.data(), header_bytes.size()};
    if (run.count == 1) {
      std::span<const std::uint8_t> packet = packets[run.first];
      pieces[count++] = {const_cast<std::uint8_t*>(packet.data()), packet.size()};
      expected += packet.size();
    } else {
      OffloadHeader offload;
      const std::size_t length = BuildCoalescedHeaders(packets, run, headers, offload);
      PutOffloadHeader(offload, header_bytes);
      pieces[count++] = {headers.data(), length};
      expected += length;
      for (std::size_t i = run.first; i < run.first + run.count; ++i) {
        std::span<const std::uint8_t> payload = packets[i].subspan(length);
        pieces[count++] = {const_cast<std::uint8_t*>(payload.data()), payload.size()};
        expected += payload.size();
      }
    }
    auto n = WriteInside(pieces.data(), static_cast<int>(count));
    if (!n) return n.error();
    if (*n < expected) return Error::New("could not write entire packet to tun");
    return Error();
  }

  Result<std::size_t> WriteInside(const iovec* pieces, int count) {
    for (;;) {
      ssize_t n = writev(device_, pieces, count);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR) continue;
      return os::SystemError("write " + name_, errno);
    }
  }

  const int device_;
  const int wake_;
  const std::string name_;
  const bool offload_;
  sync::CallGate gate_;  // Read and Write calls using device_; Close shuts it
  // The reading task's own (one reader at a time).
  std::vector<std::uint8_t> read_buffer_;  // one offload read: header and packet
  std::vector<std::vector<std::uint8_t>> pending_;  // Read's packets from the last large read
  std::size_t next_pending_ = 0;
};

// Creates the device with flags and fills request; with a name, attaches another queue to that
// device instead.
Result<int> CreateDevice(short flags, ifreq& request, std::string_view name = {}) {
  int device = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (device < 0) return os::SystemError("open /dev/net/tun", errno);
  request = ifreq{};
  request.ifr_flags = flags;
  if (!name.empty()) std::memcpy(request.ifr_name, name.data(), std::min<std::size_t>(name.size(), IFNAMSIZ - 1));
  if (ioctl(device, TUNSETIFF, &request) != 0) {
    int code = errno;
    close(device);
    return os::SystemError("create tun device", code);
  }
  return device;
}

// A device with TCP segmentation offload, or -1 when the kernel refuses it (an old kernel),
// or when VEXLO_TUN_OFFLOAD=0 is in the environment. extra_flags: IFF_MULTI_QUEUE or none.
int CreateOffloadDevice(ifreq& request, short extra_flags = 0) {
  const char* setting = std::getenv("VEXLO_TUN_OFFLOAD");
  if (setting != nullptr && std::string_view(setting) == "0") return -1;
  auto device = CreateDevice(static_cast<short>(IFF_TUN | IFF_NO_PI | IFF_VNET_HDR | extra_flags), request);
  if (!device) return -1;
  int header_size = static_cast<int>(kOffloadHeaderSize);
  if (ioctl(*device, TUNSETVNETHDRSZ, &header_size) != 0 ||
      ioctl(*device, TUNSETOFFLOAD, static_cast<unsigned long>(TUN_F_CSUM | TUN_F_TSO4)) != 0) {
    // The header flag cannot be taken back on this descriptor; closing it removes the device.
    close(*device);
    return -1;
  }
  return *device;
}

// The adapter of one open descriptor (closed here when that fails).
Result<std::unique_ptr<TapAdapter>> Adopt(int device, std::string name, bool offload) {
  int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    int code = errno;
    close(device);
    return os::SystemError("eventfd", code);
  }
  return std::unique_ptr<TapAdapter>(std::make_unique<LinuxTunAdapter>(device, wake, std::move(name), offload));
}

// The first queue of a new device: with offload when the kernel grants it.
Result<int> CreateFirstQueue(ifreq& request, short extra_flags, bool& offload) {
  int device = CreateOffloadDevice(request, extra_flags);
  offload = device >= 0;
  if (offload) return device;
  return CreateDevice(static_cast<short>(IFF_TUN | IFF_NO_PI | extra_flags), request);
}

}  // namespace

Result<std::unique_ptr<TapAdapter>> OpenTapAdapter(std::string_view network_cidr) {
  if (auto network = net::ParseCidr(network_cidr); !network) return network.error();
  ifreq request{};
  bool offload = false;
  Result<int> device = CreateFirstQueue(request, 0, offload);
  if (!device) return device.error();
  std::string name(request.ifr_name, strnlen(request.ifr_name, IFNAMSIZ));
  log::Debug("TUN device ", name, offload ? " with segmentation offload" : " without segmentation offload");
  return Adopt(*device, std::move(name), offload);
}

Result<std::vector<std::unique_ptr<TapAdapter>>> OpenTapAdapterQueues(std::string_view network_cidr,
                                                                      std::size_t queues) {
  if (auto network = net::ParseCidr(network_cidr); !network) return network.error();
  if (queues == 0) return Error::New("a TUN device needs at least one queue");
  ifreq request{};
  bool offload = false;
  Result<int> first = CreateFirstQueue(request, IFF_MULTI_QUEUE, offload);
  if (!first) return first.error();
  std::string name(request.ifr_name, strnlen(request.ifr_name, IFNAMSIZ));
  const short flags = static_cast<short>(IFF_TUN | IFF_NO_PI | IFF_MULTI_QUEUE | (offload ? IFF_VNET_HDR : 0));
  std::vector<std::unique_ptr<TapAdapter>> adapters;
  Result<std::unique_ptr<TapAdapter>> adapter = Adopt(*first, name, offload);
  if (!adapter) return adapter.error();
  adapters.push_back(std::move(*adapter));
  while (adapters.size() < queues) {
    // Each queue repeats the device's flags; the offload settings are the device's own.
    Result<int> next = CreateDevice(flags, request, name);
    if (!next) return Wrap("queue " + std::to_string(adapters.size()) + " of " + name + ": ", next.error());
    if (offload) {
      int header_size = static_cast<int>(kOffloadHeaderSize);
      if (ioctl(*next, TUNSETVNETHDRSZ, &header_size) != 0) {
        int code = errno;
        close(*next);
        return os::SystemError("queue of " + name, code);
      }
    }
    adapter = Adopt(*next, name, offload);
    if (!adapter) return adapter.error();
    adapters.push_back(std::move(*adapter));
  }
  log::Debug("TUN device ", name, offload ? " with segmentation offload" : " without segmentation offload", ", ",
             queues, " queues");
  return adapters;
}

}  // namespace vexlo::tun
