// An in-memory TAP adapter for tests, built on every platform, and interface commands that
// leave the host alone.
//
// FakeTapDevice is the host's side: a test injects packets that the host "sends" into the
// adapter and looks at the packets the tunnel wrote. Opener() hands out FakeTapAdapters
// bound to it, the way the platform layer hands out real adapters.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/tun/interface_commands.h"
#include "common/tun/tap_adapter.h"

namespace vexlo::tun {

class FakeTapDevice : public std::enable_shared_from_this<FakeTapDevice> {
 public:
  explicit FakeTapDevice(std::string name = "fake0") : name_(std::move(name)) {}

  // An opener that records the network text and returns an adapter bound to this device, or
  // fails with open_error when one was set.
  AdapterOpener Opener();
  void FailOpen(Error error);

  // Host side. All thread-safe.
  void Inject(std::vector<std::uint8_t> packet);
  // Reads fail with error from now on, once the packets injected before are read (a pending
  // Read with nothing to return fails at once).
  void FailReads(Error error);
  // The write with this 0-based call number fails with error, or accepts only accepted bytes.
  void FailWrite(std::size_t call, Error error);
  void ShortWrite(std::size_t call, std::size_t accepted);
  void FailClose(Error error);
  // Whether the adapters offer bounded reads (ReadManyFor), as the Linux device does; on by
  // default. Off, they behave as the Windows adapter: blocking reads only. Set before opening.
  void OfferBoundedReads(bool offered);

  std::vector<std::vector<std::uint8_t>> Written() const;
  std::vector<std::string> OpenedNetworks() const;
  bool Closed() const;
  // Reads and writes that reached the device after Close and should not have (a correct user
  // makes none). One read after Close is allowed: a reader that checked its own state just
  // before Close makes that read, which fails at once and ends it, as the adapter contract says.
  std::size_t CallsAfterClose() const;
  // Waits until a Read blocks with nothing to return; false at the timeout.
  bool WaitForBlockedRead(std::chrono::milliseconds timeout) const;
  // Waits until the injected packets have all been read; false at the timeout.
  bool WaitUntilDrained(std::chrono::milliseconds timeout) const;

  // Adapter side (called by FakeTapAdapter).
  Result<std::size_t> Read(std::span<std::uint8_t> packet);
  // Read waiting at most wait (zero: only what is already injected); nothing at the timeout.
  Result<std::optional<std::size_t>> ReadFor(std::span<std::uint8_t> packet, std::chrono::milliseconds wait);
  bool BoundedReadsOffered() const;
  Result<std::size_t> Write(std::span<const std::uint8_t> packet);
  Error Close();
  const std::string& Name() const { return name_; }

 private:
  const std::string name_;
  mutable std::mutex mutex_;  // guards everything below
  mutable std::condition_variable_any changed_;
  std::deque<std::vector<std::uint8_t>> inbound_;
  std::vector<std::vector<std::uint8_t>> written_;
  std::vector<std::string> opened_;
  std::map<std::size_t, Error> write_errors_;
  std::map<std::size_t, std::size_t> short_writes_;
  Error read_error_;
  Error open_error_;
  Error close_error_;
  std::size_t writes_ = 0;
  std::size_t blocked_reads_ = 0;
  std::size_t calls_after_close_ = 0;
  bool read_after_close_ = false;  // the one allowed read after Close has come
  bool closed_ = false;
  bool bounded_reads_ = true;
  // Read and ReadFor: waits for a packet until deadline (none: no bound).
  Result<std::optional<std::size_t>> ReadUntil(std::span<std::uint8_t> packet,
                                               std::optional<std::chrono::steady_clock::time_point> deadline);
};

// The interface commands that go with a fake device where nothing of the host is wanted: every
// address and MTU is accepted, and nothing runs.
class NoInterfaceCommands final : public InterfaceCommands {
 public:
  Error SetAddress(const std::string&, const net::IPv4Address&, const net::IPv4Address&, const net::IPv4Address&) override {
    return Error();
  }
  Error SetMTU(const std::string&, std::int64_t) override { return Error(); }
  void CleanUpAfterClose(const std::string&) override {}
};

}  // namespace vexlo::tun
