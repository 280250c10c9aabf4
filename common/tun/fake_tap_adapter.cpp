// The in-memory TAP adapter: a queue of inbound packets and a list of written ones.
#include "common/tun/fake_tap_adapter.h"

#include <algorithm>
#include <cstring>

namespace vexlo::tun {
namespace {

// Connects a test with the code that uses an adapter, through one shared FakeTapDevice. Inject
// queues packets that reads take out, and writes collect in a list the test can copy. Blocking and
// bounded reads both end in ReadUntil, which sleeps on changed_ until a packet, an error or Close
// arrives. Adapters share ownership of the device, so it lives as long as they do. Failures are
// set beforehand and take effect on the matching call.
class FakeTapAdapter final : public TapAdapter {
 public:
  explicit FakeTapAdapter(std::shared_ptr<FakeTapDevice> device) : device_(std::move(device)) {}
  Result<std::size_t> Read(std::span<std::uint8_t> packet) override { return device_->Read(packet); }
  bool HasBoundedRead() const override { return device_->BoundedReadsOffered(); }
  Error ReadManyFor(std::vector<std::vector<std::uint8_t>>& packets, std::size_t buffer_size,
                    std::chrono::milliseconds wait) override {
    // With bounded reads off, the base class answers, as it would for an adapter without an
    // override.
    if (!device_->BoundedReadsOffered()) return TapAdapter::ReadManyFor(packets, buffer_size, wait);
    std::vector<std::uint8_t> packet(buffer_size);
    auto n = device_->ReadFor(packet, wait);
    if (!n) return n.error();
    // Takes at most one packet per call. A timeout and an empty packet both add nothing and are
    // not errors.
    if (*n && **n > 0) {
      packet.resize(**n);
      packets.push_back(std::move(packet));
    }
    return Error();
  }
  Result<std::size_t> Write(std::span<const std::uint8_t> packet) override { return device_->Write(packet); }
  Error Close() override { return device_->Close(); }
  std::string Name() const override { return device_->Name(); }

 private:
  std::shared_ptr<FakeTapDevice> device_;
};

}  // namespace

// The device must already be owned by a shared_ptr, or shared_from_this throws. The opener then
// keeps the device alive by itself.
AdapterOpener FakeTapDevice::Opener() {
  return [self = shared_from_this()](std::string_view network) -> Result<std::unique_ptr<TapAdapter>> {
    std::lock_guard lock(self->mutex_);
    // Noted before the error check, so failed attempts to open are listed too.
    self->opened_.emplace_back(network);
    if (self->open_error_) return self->open_error_;
    return std::unique_ptr<TapAdapter>(std::make_unique<FakeTapAdapter>(self));
  };
}

void FakeTapDevice::FailOpen(Error error) {
  std::lock_guard lock(mutex_);
  open_error_ = std::move(error);
}

void FakeTapDevice::Inject(std::vector<std::uint8_t> packet) {
  std::lock_guard lock(mutex_);
  inbound_.push_back(std::move(packet));
  changed_.notify_all();
}

void FakeTapDevice::FailReads(Error error) {
  std::lock_guard lock(mutex_);
  read_error_ = std::move(error);
  changed_.notify_all();
}

void FakeTapDevice::FailWrite(std::size_t call, Error error) {
  std::lock_guard lock(mutex_);
  write_errors_[call] = std::move(error);
}

void FakeTapDevice::ShortWrite(std::size_t call, std::size_t accepted) {
  std::lock_guard lock(mutex_);
  short_writes_[call] = accepted;
}

void FakeTapDevice::FailClose(Error error) {
  std::lock_guard lock(mutex_);
  close_error_ = std::move(error);
}

std::vector<std::vector<std::uint8_t>> FakeTapDevice::Written() const {
  std::lock_guard lock(mutex_);
  return written_;
}

std::vector<std::string> FakeTapDevice::OpenedNetworks() const {
  std::lock_guard lock(mutex_);
  return opened_;
}

bool FakeTapDevice::Closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

std::size_t FakeTapDevice::CallsAfterClose() const {
  std::lock_guard lock(mutex_);
  return calls_after_close_;
}

bool FakeTapDevice::WaitForBlockedRead(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // An injected packet leaves blocked_reads_ raised until the reader wakes up. The empty queue
  // rules out that moment, in which the read is about to return.
  return changed_.wait_for(lock, timeout, [&] { return blocked_reads_ > 0 && inbound_.empty(); });
}

bool FakeTapDevice::WaitUntilDrained(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // Drained means taken from the queue; the reader may still be working on the last packet.
  return changed_.wait_for(lock, timeout, [&] { return inbound_.empty(); });
}

void FakeTapDevice::OfferBoundedReads(bool offered) {
  std::lock_guard lock(mutex_);
  bounded_reads_ = offered;
}

bool FakeTapDevice::BoundedReadsOffered() const {
  std::lock_guard lock(mutex_);
  return bounded_reads_;
}

Result<std::size_t> FakeTapDevice::Read(std::span<std::uint8_t> packet) {
  auto n = ReadUntil(packet, std::nullopt);
  if (!n) return n.error();
  // Without a deadline ReadUntil gives a packet or an error, so the 0 is just a fallback for the
  // type.
  return n->value_or(0);
}

Result<std::optional<std::size_t>> FakeTapDevice::ReadFor(std::span<std::uint8_t> packet,
                                                          std::chrono::milliseconds wait) {
  return ReadUntil(packet, std::chrono::steady_clock::now() + wait);
}

Result<std::optional<std::size_t>> FakeTapDevice::ReadUntil(
    std::span<std::uint8_t> packet, std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::unique_lock lock(mutex_);
  // The first read after Close only sets the flag and the next ones count: three such reads add 2.
  if (closed_) {
    if (read_after_close_) ++calls_after_close_;  // the reader went on after a failed read
    read_after_close_ = true;
  }
  auto ready = [&] { return closed_ || read_error_ || !inbound_.empty(); };
  if (!ready()) {
    // A read that only looks (no wait) is not a blocked read.
    if (deadline && *deadline <= std::chrono::steady_clock::now()) return std::optional<std::size_t>();
    // Raised and announced under the lock, which the wait below releases; a test woken by this
    // finds the reader already waiting.
    ++blocked_reads_;
    changed_.notify_all();
    if (deadline) {
      changed_.wait_until(lock, *deadline, ready);
    } else {
      changed_.wait(lock, ready);
    }
    --blocked_reads_;
    // Only a passed deadline gets here. The empty optional differs from one holding 0, which is an
    // empty packet.
    if (!ready()) return std::optional<std::size_t>();
  }
  // The order sets the priority: Close wins over queued packets, and queued packets are delivered
  // before a read error.
  if (closed_) return Error::New("read from closed fake adapter");
  if (inbound_.empty()) return read_error_;
  std::vector<std::uint8_t> next = std::move(inbound_.front());
  inbound_.pop_front();
  changed_.notify_all();
  // A packet longer than the buffer is cut and its rest is lost: 1500 bytes read into 1000 return
  // 1000, and the next read gets the next packet.
  std::size_t n = std::min(next.size(), packet.size());
  // An empty vector or span may have a null pointer, which memcpy must not get even for 0 bytes.
  if (n > 0) std::memcpy(packet.data(), next.data(), n);
  return std::optional<std::size_t>(n);
}

Result<std::size_t> FakeTapDevice::Write(std::span<const std::uint8_t> packet) {
  std::lock_guard lock(mutex_);
  if (closed_) {
    ++calls_after_close_;
    return Error::New("write to closed fake adapter");
  }
  // Numbered before the lookups, so a failed write uses up its number as well: FailWrite(1) hits
  // the second write, whatever became of the first.
  std::size_t call = writes_++;
  if (auto it = write_errors_.find(call); it != write_errors_.end()) return it->second;
  std::size_t accepted = packet.size();
  if (auto it = short_writes_.find(call); it != short_writes_.end()) accepted = std::min(accepted, it->second);
  written_.emplace_back(packet.begin(), packet.begin() + static_cast<std::ptrdiff_t>(accepted));
  changed_.notify_all();
  return accepted;
}

Error FakeTapDevice::Close() {
  std::lock_guard lock(mutex_);
  // The device counts as closed even when a close error was set; waiting reads wake and fail.
  closed_ = true;
  changed_.notify_all();
  return close_error_;
}

}  // namespace vexlo::tun
