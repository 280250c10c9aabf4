// The TAP access layer: the host's virtual adapter in TUN mode (bare IPv4 packets).
//
// Windows: the first free TAP-Windows adapter, component id "tap0901" or "root\tap0901"
// (tap_adapter_windows.cpp, adapter_selection.h).
// Linux: a new /dev/net/tun device without packet information (tap_adapter_linux.cpp).
// Tests: FakeTapDevice (fake_tap_adapter.h).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/error.h"

namespace vexlo::tun {

inline constexpr std::string_view kComponentId = "tap0901";

// One open adapter. Read is called by one task at a time; Write and Close may be called from
// other tasks while a Read blocks.
class TapAdapter {
 public:
  virtual ~TapAdapter() = default;
  // Blocks until the host sends a packet into the adapter, copies it into packet and returns
  // its length. Fails once Close has run (a blocked Read is woken and fails) and on device errors.
  virtual Result<std::size_t> Read(std::span<std::uint8_t> packet) = 0;
  // Writes one packet towards the host; returns the number of bytes the device accepted.
  // Fails after Close.
  virtual Result<std::size_t> Write(std::span<const std::uint8_t> packet) = 0;
  // Blocks as Read does, then appends to packets what one read from the host stands for: one
  // packet in a buffer of at least buffer_size bytes, cut to its length, or, on a device with
  // segmentation offload, the MTU-sized packets of one large read. Appends nothing for an
  // empty read. Fails as Read does; packets appended before a failure stay. The default
  // reads one packet.
  virtual Error ReadMany(std::vector<std::vector<std::uint8_t>>& packets, std::size_t buffer_size);
  // Whether ReadManyFor works on this adapter.
  virtual bool HasBoundedRead() const { return false; }
  // ReadMany that waits at most wait (zero: takes only what the host has already sent) and
  // appends nothing when nothing came in time. Woken by Close as Read is. The default fails
  // with "bounded read not supported".
  virtual Error ReadManyFor(std::vector<std::vector<std::uint8_t>>& packets, std::size_t buffer_size,
                            std::chrono::milliseconds wait);
  struct WriteResult {
    std::size_t written = 0;  // packets[0, written) reached the device whole
    Error error;
  };
  // Writes packets towards the host in order, stopping at the first failure; a short write
  // fails with "could not write entire packet to tun". A device with segmentation offload may
  // take consecutive segments of one TCP stream as one write. The default writes one at a
  // time. Fails after Close.
  virtual WriteResult WriteMany(std::span<const std::span<const std::uint8_t>> packets);
  // Wakes a blocked Read and releases the device; after it returns nothing touches the device.
  // Idempotent; returns an error only when releasing the device failed.
  virtual Error Close() = 0;
  // The interface name as the host's interface list shows it ("Ethernet 3", "tun0").
  virtual std::string Name() const = 0;
  // A descriptor that polls readable when ReadManyFor with no wait would find a packet, for an
  // event loop that reads the adapter; -1 when the adapter has none (the default).
  virtual int ReadinessHandle() const { return -1; }
};

// Opens an adapter for network_cidr ("10.8.0.2/24": the local address and the prefix).
using AdapterOpener = std::function<Result<std::unique_ptr<TapAdapter>>(std::string_view network_cidr)>;

// The platform's adapter (the first TAP-Windows adapter that opens, or a new Linux TUN device).
Result<std::unique_ptr<TapAdapter>> OpenTapAdapter(std::string_view network_cidr);
// Linux: a new TUN device with `queues` queues (IFF_MULTI_QUEUE), one adapter each, all of one
// interface (one Name) and with the same offload. The kernel spreads the packets it sends
// into the device over the queues by flow; a write into any queue reaches the host. The device
// goes once every queue is closed. Windows has no such device and fails.
Result<std::vector<std::unique_ptr<TapAdapter>>> OpenTapAdapterQueues(std::string_view network_cidr,
                                                                      std::size_t queues);

}  // namespace vexlo::tun
