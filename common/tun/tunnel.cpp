// The TUN device: creation, batch reads (by the relay itself or through the reader task),
// writes and close.
#include "common/tun/tunnel.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <span>

#include "common/log/log.h"
#include "common/tun/counters.h"

namespace vexlo::tun {
namespace {

struct TunnelCounters {
  Counter& packets_in = GetOrRegisterCounter(kPacketsInCounter);
  Counter& bytes_in = GetOrRegisterCounter(kBytesInCounter);
  Counter& packets_out = GetOrRegisterCounter(kPacketsOutCounter);
  Counter& bytes_out = GetOrRegisterCounter(kBytesOutCounter);
  Counter& not_ipv4 = GetOrRegisterCounter(kPacketsNotIPv4Counter);
};

const TunnelCounters& Counters() {
  static const TunnelCounters counters;
  return counters;
}

// Registered at program start, so that they read 0 before the first tunnel exists.
[[maybe_unused]] const TunnelCounters& kRegisteredAtStart = Counters();

struct EnvironmentSlot {
  std::mutex mutex;  // guards environment
  TunnelEnvironment environment;
};

EnvironmentSlot& TheEnvironmentSlot() {
  static EnvironmentSlot* slot = new EnvironmentSlot();  // never destroyed
  return *slot;
}

TunnelEnvironment ProcessEnvironment() {
  EnvironmentSlot& slot = TheEnvironmentSlot();
  std::lock_guard lock(slot.mutex);
  return slot.environment;
}

// The version field, the first byte's high four bits, is 4 for IPv4.
bool IsIPv4(std::span<const std::uint8_t> packet) { return (packet[0] >> 4) == 4; }

std::vector<Packet> ReadBatchAfter(Packet first, sync::Channel<Packet>& queue) {
  std::vector<Packet> batch;
  batch.push_back(std::move(first));
  while (batch.size() < kMaxBatch) {
    std::optional<Packet> next = queue.TryRecv();
    if (!next || next->empty()) break;
    batch.push_back(std::move(*next));
  }
  return batch;
}

}  // namespace

TunnelEnvironment SetTunnelEnvironmentForTesting(TunnelEnvironment environment) {
  EnvironmentSlot& slot = TheEnvironmentSlot();
  std::lock_guard lock(slot.mutex);
  TunnelEnvironment previous = std::move(slot.environment);
  slot.environment = std::move(environment);
  return previous;
}

Result<std::unique_ptr<Tunnel>> Tunnel::New(const net::IPv4Address& gateway, const net::IPv4Address& local,
                                            const net::IPv4Address& netmask) {
  return New(gateway, local, netmask, ProcessEnvironment());
}

Result<std::unique_ptr<Tunnel>> Tunnel::New(const net::IPv4Address& gateway, const net::IPv4Address& local,
                                            const net::IPv4Address& netmask, TunnelEnvironment environment) {
  if (!environment.open_adapter) environment.open_adapter = &OpenTapAdapter;
  if (!environment.commands) environment.commands = NewPlatformInterfaceCommands();

  auto adapter = environment.open_adapter(net::CidrText(local, netmask));
  if (!adapter) return adapter.error();
  std::string name = (*adapter)->Name();
  log::Info("TUN interface allocated: " + name);

  log::Info("bringing up TUN interface " + name + " with address: " + local.String());
  if (Error error = environment.commands->SetAddress(name, gateway, local, netmask)) {
    log::Error("ifconfig error: ", error);
    // No device is returned, so none may stay behind.
    (void)(*adapter)->Close();
    return error;
  }
  return std::unique_ptr<Tunnel>(new Tunnel(std::move(*adapter), std::move(environment.commands), gateway, netmask));
}

Tunnel::Tunnel(std::unique_ptr<TapAdapter> adapter, std::shared_ptr<InterfaceCommands> commands,
               const net::IPv4Address& address, const net::IPv4Address& netmask)
    : adapter_(std::move(adapter)),
      commands_(std::move(commands)),
      name_(adapter_->Name()),
      address_(address),
      netmask_(netmask),
      direct_(adapter_->HasBoundedRead()) {}

Tunnel::~Tunnel() {
  if (up_.load()) (void)Close();
}

Error Tunnel::SetMTU(std::int64_t mtu) {
  if (mtu < kMinMTU || mtu > kMaxMTU) return Error::New("invalid tunnel MTU");
  if (Error error = commands_->SetMTU(name_, mtu)) return error;
  mtu_.store(mtu);
  return Error();
}

Error Tunnel::SetTCPMSS(std::int64_t mss) {
  tcp_mss_.store(mss);
  return Error();
}

std::string Tunnel::String() const { return "[Tunnel Name=" + name_ + " Address=" + Address() + "]"; }

void Tunnel::StartBuffering() {
  std::lock_guard lock(reader_mutex_);
  if (direct_ || !up_.load() || reader_.joinable()) return;
  reader_ = std::jthread([this] { ReaderTask(); });
}

void Tunnel::KeepIPv4(std::vector<Packet>& read, std::deque<Packet>& out) {
  for (Packet& packet : read) {
    // An empty packet would read as the queue's close marker.
    if (packet.empty()) continue;
    // The host also sends other protocols into the device (the Windows adapter hands IPv6 to
    // user space in TUN mode); the tunnel carries IPv4 only, so the rest never leaves here.
    if (!IsIPv4(packet)) {
      Counters().not_ipv4.Inc(1);
      if (!reported_not_ipv4_) {
        reported_not_ipv4_ = true;
        log::Info("dropping packets from ", name_, " that are not IPv4 (first: IP version ", packet[0] >> 4, ")");
      }
      continue;
    }
    out.push_back(std::move(packet));
  }
  read.clear();
}

void Tunnel::ReaderTask() {
  try {
    std::vector<Packet> read;
    std::deque<Packet> kept;
    while (up_.load()) {
      // Sized by the MTU in force, so that no packet the host may send is cut short.
      Error error = adapter_->ReadMany(read, std::max(kPacketBufferSize, static_cast<std::size_t>(mtu_.load())));
      KeepIPv4(read, kept);
      for (; !kept.empty(); kept.pop_front()) {
        // Fails once Close has closed the queue, which also releases a wait for room.
        if (!packets_.Send(std::move(kept.front()))) return;
      }
      if (error) {
        if (up_.load()) StopReading(std::move(error));
        return;
      }
    }
  } catch (const std::exception& e) {
    StopReading(Error::New(e.what()));
  }
}

void Tunnel::RecordReadError(Error error) {
  log::Error("error reading from tun device: ", error);
  std::lock_guard lock(read_error_mutex_);
  read_error_ = std::move(error);
}

void Tunnel::StopReading(Error error) {
  RecordReadError(std::move(error));
  // The relay takes what was queued before the failure, then the error: a device that can no
  // longer be read ends the tunnel instead of silently dropping what the host sends.
  packets_.Close();
}

// One wake-up for the relay per batch instead of a hand-off from a reader task per packet: the
// first read blocks (Close wakes it through the adapter), the rest take only what the host has
// already sent. A read that stands for more than a batch (a split super-packet) leaves the
// rest in pending_ for the next call, so nothing is read twice or out of order.
Result<std::vector<Packet>> Tunnel::ReadDirect() {
  auto failed = [&]() -> Error {
    std::lock_guard lock(read_error_mutex_);
    return read_error_;
  };
  const std::size_t buffer_size = std::max(kPacketBufferSize, static_cast<std::size_t>(mtu_.load()));
  std::vector<Packet> read;
  while (pending_.empty()) {
    if (Error error = failed()) return error;
    if (!up_.load()) return std::vector<Packet>{};
    Error error = adapter_->ReadMany(read, buffer_size);
    KeepIPv4(read, pending_);
    if (error) {
      if (!up_.load()) return std::vector<Packet>{};  // Close woke the read
      RecordReadError(std::move(error));
    }
  }
  while (pending_.size() < kMaxBatch && up_.load() && !failed()) {
    Error error = adapter_->ReadManyFor(read, buffer_size, std::chrono::milliseconds(0));
    const bool nothing = read.empty();
    KeepIPv4(read, pending_);
    if (error) {
      if (up_.load()) RecordReadError(std::move(error));
      break;
    }
    if (nothing) break;
  }
  const std::size_t count = std::min(pending_.size(), kMaxBatch);
  std::vector<Packet> batch(std::make_move_iterator(pending_.begin()),
                            std::make_move_iterator(pending_.begin() + static_cast<std::ptrdiff_t>(count)));
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(count));
  return batch;
}

Result<std::vector<Packet>> Tunnel::ReadPacketsMulti() {
  if (direct_) return ReadDirect();
  std::optional<Packet> first = packets_.Recv();
  if (!first) {
    std::lock_guard lock(read_error_mutex_);
    if (read_error_) return read_error_;
    return std::vector<Packet>{};
  }
  if (first->empty()) return std::vector<Packet>{};
  return ReadBatchAfter(std::move(*first), packets_);
}

Result<std::vector<Packet>> Tunnel::ReadPackets() {
  if (!up_.load()) return std::vector<Packet>{};
  auto batch = ReadPacketsMulti();
  if (!batch) return batch;
  const TunnelCounters& counters = Counters();
  counters.packets_in.Inc(static_cast<std::int64_t>(batch->size()));
  for (const Packet& packet : *batch) counters.bytes_in.Inc(static_cast<std::int64_t>(packet.size()));
  return batch;
}

Result<std::vector<Packet>> Tunnel::ReadPacketsSingle() {
  std::vector<Packet> batch;
  if (direct_) {
    if (pending_.empty() && up_.load()) {
      std::vector<Packet> read;
      {
        std::lock_guard lock(read_error_mutex_);
        if (read_error_) return batch;
      }
      Error error = adapter_->ReadManyFor(read, std::max(kPacketBufferSize, static_cast<std::size_t>(mtu_.load())),
                                          kSingleReadTimeout);
      KeepIPv4(read, pending_);
      if (error && up_.load()) RecordReadError(std::move(error));
    }
    if (!pending_.empty() && up_.load()) {
      batch.push_back(std::move(pending_.front()));
      pending_.pop_front();
    }
    return batch;
  }
  std::optional<Packet> packet = packets_.RecvFor(kSingleReadTimeout);
  if (packet && !packet->empty()) batch.push_back(std::move(*packet));
  return batch;
}

Error Tunnel::WriteMany(std::span<const std::span<const std::uint8_t>> packets) {
  TapAdapter::WriteResult result = adapter_->WriteMany(packets);
  std::int64_t bytes = 0;
  for (std::size_t i = 0; i < result.written && i < packets.size(); ++i) bytes += static_cast<std::int64_t>(packets[i].size());
  const TunnelCounters& counters = Counters();
  counters.packets_out.Inc(static_cast<std::int64_t>(result.written));
  counters.bytes_out.Inc(bytes);
  if (result.error) log::Error("error writing to tun device: ", result.error);
  return result.error;
}

Error Tunnel::WritePackets(std::span<const std::span<const std::uint8_t>> packets) {
  if (!up_.load()) return Error();
  return WriteMany(packets);
}

Error Tunnel::WritePackets(const std::vector<Packet>& packets) {
  if (!up_.load()) return Error();
  std::vector<std::span<const std::uint8_t>> views(packets.begin(), packets.end());
  return WriteMany(views);
}

Error Tunnel::Close() {
  if (!up_.exchange(false)) {
    log::Warn("attempt to close already-closed tunnel: " + name_);
    return Error();
  }
  Error close_error = adapter_->Close();
  if (close_error) log::Error("error closing interface " + name_ + ": ", close_error);
  // The marker wakes a relay waiting for a packet; closing the queue releases a reader task
  // waiting for room, and makes every later batch read return at once.
  (void)packets_.TrySend(Packet{});
  packets_.Close();
  {
    std::lock_guard lock(reader_mutex_);
    if (reader_.joinable()) reader_.join();
  }
  commands_->CleanUpAfterClose(name_);
  return close_error;
}

}  // namespace vexlo::tun
