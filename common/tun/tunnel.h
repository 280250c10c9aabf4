// Tunnel: the host end of a VPN tunnel, a TUN adapter read by the relay.
//
// An adapter with bounded reads (Linux, the fake) is read by the relay itself, inside
// ReadPackets: one read that blocks, then whatever else the host has already sent. An adapter
// without them (the Windows TAP) gets a reader task and a packet queue:
//
//   New ──► up ──StartBuffering──► reader task: adapter ─► queue(32) ─► ReadPackets (relay)
//            │                      WritePackets (receive task) ─► adapter
//            └──Close──► closed (never reopened)
//
// Up to four tasks meet here: the reader task (queued reads only), the relay task calling
// ReadPackets, the receive task calling WritePackets and the task that calls Close. They share
// the atomic `up_`, the queue (a sync::Channel, safe by construction), the read error (under
// its own lock) and the process-wide counters (atomic adds). Packets read beyond one batch
// wait in `pending_`, which only the reading task touches.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "common/errors/error.h"
#include "common/net/ipv4_address.h"
#include "common/sync/channel.h"
#include "common/tun/interface_commands.h"
#include "common/tun/tap_adapter.h"

namespace vexlo::tun {

// One IPv4 packet. Each read fills a fresh buffer that holds a packet of the MTU in force (at
// least kPacketBufferSize bytes) and is then cut to the packet's length (a device with
// segmentation offload gives each segment of a large read a buffer of its own size), so the
// bytes are not copied again on their way to the relay: move the vector into the message
// (plist::Data takes it as it is). An empty packet is the queue's close marker.
using Packet = std::vector<std::uint8_t>;

inline constexpr std::size_t kPacketBufferSize = 1522;  // the smallest read buffer
inline constexpr std::size_t kPacketQueueCapacity = 32;
inline constexpr std::size_t kMaxBatch = 32;
inline constexpr std::int64_t kMinMTU = 100;
inline constexpr std::int64_t kMaxMTU = 65535;  // the largest IPv4 packet
inline constexpr std::chrono::seconds kSingleReadTimeout{5};

// The names of the process-wide counters.
inline constexpr std::string_view kPacketsInCounter = "vpn.net.packets_in";
inline constexpr std::string_view kBytesInCounter = "vpn.net.bytes_in";
inline constexpr std::string_view kPacketsOutCounter = "vpn.net.packets_out";
inline constexpr std::string_view kBytesOutCounter = "vpn.net.bytes_out";
// Packets the host sent into the device that were not IPv4 (IPv6 above all), dropped by the
// reader: the tunnel carries IPv4 only.
inline constexpr std::string_view kPacketsNotIPv4Counter = "vpn.net.packets_dropped_not_ipv4";

// What New uses to reach the host. An empty member means the platform's own.
struct TunnelEnvironment {
  AdapterOpener open_adapter;
  std::shared_ptr<InterfaceCommands> commands;
};
// Replaces the environment of New(gateway, local, netmask) for the whole process; returns the
// previous one. Tests of the tunnel client use it with FakeTapDevice::Opener(). Thread-safe.
TunnelEnvironment SetTunnelEnvironmentForTesting(TunnelEnvironment environment);

class Tunnel {
 public:
  // Opens the adapter for local/netmask, gives it its address and returns the device, up.
  // gateway is the server's address inside the tunnel. Fails with the adapter layer's error
  // (nothing logged) or the address command's ("ifconfig error: " logged); on failure no
  // adapter is left open.
  static Result<std::unique_ptr<Tunnel>> New(const net::IPv4Address& gateway, const net::IPv4Address& local,
                                             const net::IPv4Address& netmask);
  static Result<std::unique_ptr<Tunnel>> New(const net::IPv4Address& gateway, const net::IPv4Address& local,
                                             const net::IPv4Address& netmask, TunnelEnvironment environment);

  Tunnel(const Tunnel&) = delete;
  Tunnel& operator=(const Tunnel&) = delete;
  // Closes the device if it is still up and joins the reader task.
  ~Tunnel();

  // Fails with "invalid tunnel MTU" below 100 or above 65535 (MTU unchanged); otherwise applies
  // it where the host allows and records it. Reads that start from then on take buffers of
  // that size (kPacketBufferSize at least). Not to be called concurrently with itself.
  Error SetMTU(std::int64_t mtu);
  std::int64_t MTU() const { return mtu_.load(); }
  Error SetTCPMSS(std::int64_t mss);
  std::int64_t TCPMSS() const { return tcp_mss_.load(); }

  // The adapter's interface name, as netsh and the interface list show it.
  const std::string& Name() const { return name_; }
  // The server's address inside the tunnel (the gateway given to New).
  std::string Address() const { return address_.String(); }
  std::string Netmask() const { return netmask_.String(); }
  // "[Tunnel Name=<name> Address=<Address()>]"
  std::string String() const;

  // Starts the reader task where the adapter needs one (once; does nothing after Close, nor
  // on an adapter that the relay reads itself). Thread-safe.
  void StartBuffering();
  // Does nothing: the reader task ends through Close.
  void StopBuffering() {}

  // The relay's read: blocks until at least one packet has come, then returns every packet
  // already there, up to 32, in order, and counts them (more wait for the next call).
  // Packets from the host that are not IPv4 are dropped, counted and the first one logged.
  // Empty at once when the device is closed, and empty when Close wakes it. When a read from
  // the adapter failed while the device was up, "error reading from tun device: " is logged,
  // the packets read before it are returned first and then that error, at once, until Close.
  // The three reads take one caller at a time between them.
  Result<std::vector<Packet>> ReadPackets();
  // As ReadPackets, uncounted, and not checking whether the device is up (a closed device
  // still reads as empty, or as the read error).
  Result<std::vector<Packet>> ReadPacketsMulti();
  // At most one packet, waiting at most 5 seconds; uncounted.
  Result<std::vector<Packet>> ReadPacketsSingle();

  // Writes each packet into the adapter in order and counts it. Stops at the first failure,
  // logs "error writing to tun device: " and returns it; a short write fails with "could not
  // write entire packet to tun". Does nothing, successfully, once the device is closed.
  // Safe while another task reads.
  Error WritePackets(std::span<const std::span<const std::uint8_t>> packets);
  Error WritePackets(const std::vector<Packet>& packets);

  // Closes the adapter (waking the reader task, which ends, or a relay blocked reading it),
  // wakes a waiting ReadPackets, joins the reader task and cleans up the host. A second Close logs a warning and succeeds.
  // Returns the adapter's close error. Thread-safe; not from the reader task.
  Error Close();

 private:
  Tunnel(std::unique_ptr<TapAdapter> adapter, std::shared_ptr<InterfaceCommands> commands, const net::IPv4Address& address,
         const net::IPv4Address& netmask);
  void ReaderTask();
  // Keeps the IPv4 packets of read (moved) at the back of out; counts and logs the rest.
  void KeepIPv4(std::vector<Packet>& read, std::deque<Packet>& out);
  // The relay's own read of an adapter with bounded reads.
  Result<std::vector<Packet>> ReadDirect();
  // Records a failed read while the device is up: logged once, returned until Close.
  void RecordReadError(Error error);
  // The reader task's end on a failed read while the device is up: logs the error and closes
  // the queue behind the packets already in it, so that the relay receives the error.
  void StopReading(Error error);
  Error WriteMany(std::span<const std::span<const std::uint8_t>> packets);

  std::atomic<bool> up_{true};
  std::unique_ptr<TapAdapter> adapter_;                // owned; used until the reader is joined
  const std::shared_ptr<InterfaceCommands> commands_;
  const std::string name_;
  const net::IPv4Address address_;
  const net::IPv4Address netmask_;
  std::atomic<std::int64_t> mtu_{0};
  std::atomic<std::int64_t> tcp_mss_{0};
  const bool direct_;                 // the relay reads the adapter (bounded reads); else the reader task
  std::deque<Packet> pending_;        // the reading task's own: IPv4 packets read beyond the last batch
  sync::Channel<Packet> packets_{kPacketQueueCapacity};
  mutable std::mutex read_error_mutex_;  // guards read_error_
  Error read_error_;                     // why the reader stopped while up; set before the queue closes
  bool reported_not_ipv4_ = false;       // the reading task's own: the first dropped packet is logged
  std::mutex reader_mutex_;  // guards reader_ (started by StartBuffering, joined by Close)
  // Last, so it is joined before the members it uses are destroyed.
  std::jthread reader_;
};

}  // namespace vexlo::tun
