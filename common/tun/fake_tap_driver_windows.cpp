// The fake TAP-Windows driver of the Windows adapter's tests.
#include "common/tun/fake_tap_driver_windows.h"

#include <windows.h>

#include <algorithm>
#include <cstring>

namespace vexlo::tun {
namespace {

// Plays the TAP driver in memory, with overlapped requests that a test completes when it likes.
// Read delivers a queued packet or files the request under its OVERLAPPED; Inject, CancelReads,
// Remove or Cancel complete it later, and Finish waits for that, returns the result and drops the
// request. Write and Control go through Answer, which replies inside the call or files a request
// that is already done. Open has to come first, since Usable turns away calls without the open
// handle and counts them. One mutex guards the state.
DeviceHandle const kHandle = reinterpret_cast<DeviceHandle>(static_cast<std::uintptr_t>(0x7a90));
// How long Finish waits for a request to complete; reached only when the adapter or a test is
// wrong (a real driver completes every request once it is cancelled).
constexpr auto kFinishBound = std::chrono::seconds(10);

}  // namespace

// Begins with one adapter entry, so a test that sets nothing up still finds a device.
FakeTapDriver::FakeTapDriver() : entries_(std::vector<AdapterEntry>{{"tap0901", kInstanceId}}) {}

void FakeTapDriver::SetAdapterEntries(Result<std::vector<AdapterEntry>> entries) {
  std::lock_guard lock(mutex_);
  entries_ = std::move(entries);
}
void FakeTapDriver::FailOpen(const std::string& instance_id, std::uint32_t code) {
  std::lock_guard lock(mutex_);
  open_errors_[instance_id] = code;
}
// The error stays set: each later call with this control code fails, not just the next one.
void FakeTapDriver::FailControl(std::uint32_t control_code, std::uint32_t code) {
  std::lock_guard lock(mutex_);
  control_errors_[control_code] = code;
}
void FakeTapDriver::SetInterfaceName(std::string name) {
  std::lock_guard lock(mutex_);
  interface_name_ = std::move(name);
}
void FakeTapDriver::CompleteAtOnce(bool at_once) {
  std::lock_guard lock(mutex_);
  at_once_ = at_once;
}

void FakeTapDriver::Inject(std::vector<std::uint8_t> packet) {
  std::lock_guard lock(mutex_);
  // A waiting read gets the packet directly. Requests already done are skipped, because they hold
  // a result that Finish has not fetched yet.
  for (auto& [overlapped, request] : requests_) {
    if (!request.reading || request.done) continue;
    std::size_t n = std::min(packet.size(), request.buffer.size());
    // This writes into the buffer given to Read, so the caller must keep it alive until the
    // request is finished.
    std::memcpy(request.buffer.data(), packet.data(), n);
    Complete(overlapped, request, 0, static_cast<std::uint32_t>(n));
    return;
  }
  inbound_.push_back(std::move(packet));
}

// Waiting reads are cancelled first and the rest is saved for reads to come. With count 3 and one
// read waiting, that read is aborted and the next two fail inside the call.
void FakeTapDriver::CancelReads(std::size_t count) {
  std::lock_guard lock(mutex_);
  for (auto& [overlapped, request] : requests_) {
    if (count == 0) break;
    if (!request.reading || request.done) continue;
    Complete(overlapped, request, kErrorOperationAborted, 0);
    --count;
  }
  cancels_left_ += count;
}

void FakeTapDriver::AcceptAtMost(std::size_t bytes) {
  std::lock_guard lock(mutex_);
  accept_at_most_ = bytes;
}

void FakeTapDriver::Remove(std::uint32_t code) {
  std::lock_guard lock(mutex_);
  // Kept for later calls, which fail with the same code; requests still waiting get it now, and
  // finished ones keep their result.
  removed_ = code;
  for (auto& [overlapped, request] : requests_) {
    if (!request.done) Complete(overlapped, request, code, 0);
  }
}

std::vector<std::wstring> FakeTapDriver::OpenedPaths() const {
  std::lock_guard lock(mutex_);
  return opened_;
}
std::vector<std::uint8_t> FakeTapDriver::ControlInput(std::uint32_t control_code) const {
  std::lock_guard lock(mutex_);
  auto found = control_inputs_.find(control_code);
  // A code that was never sent and one sent with no input both give an empty vector.
  return found == control_inputs_.end() ? std::vector<std::uint8_t>{} : found->second;
}
std::vector<std::vector<std::uint8_t>> FakeTapDriver::Written() const {
  std::lock_guard lock(mutex_);
  return written_;
}
std::size_t FakeTapDriver::Reads() const {
  std::lock_guard lock(mutex_);
  return reads_;
}
std::size_t FakeTapDriver::Cancels() const {
  std::lock_guard lock(mutex_);
  return cancels_;
}
bool FakeTapDriver::Closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}
std::size_t FakeTapDriver::CallsAfterClose() const {
  std::lock_guard lock(mutex_);
  return calls_after_close_;
}
std::size_t FakeTapDriver::PendingAtClose() const {
  std::lock_guard lock(mutex_);
  return pending_at_close_;
}

bool FakeTapDriver::WaitForPendingRead(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    return std::any_of(requests_.begin(), requests_.end(),
                       [](const auto& entry) { return entry.second.reading && !entry.second.done; });
  });
}

bool FakeTapDriver::WaitForReads(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // reads_ only grows, so a test that starts waiting late still sees reads made before.
  return changed_.wait_for(lock, timeout, [&] { return reads_ >= count; });
}

Result<std::vector<AdapterEntry>> FakeTapDriver::AdapterEntries() {
  std::lock_guard lock(mutex_);
  return entries_;
}

std::uint32_t FakeTapDriver::Open(const std::wstring& path, DeviceHandle* device) {
  std::lock_guard lock(mutex_);
  opened_.push_back(path);
  // An error is chosen by finding the instance id inside the device path, so the test need not
  // know the full path.
  for (const auto& [instance_id, code] : open_errors_) {
    if (path.find(std::wstring(instance_id.begin(), instance_id.end())) != std::wstring::npos) return code;
  }
  // The driver allows one handle per adapter.
  if (open_) return ERROR_ACCESS_DENIED;
  open_ = true;
  // Closed() speaks of the latest handle; the call counters carry on across a reopening.
  closed_ = false;
  *device = kHandle;
  return 0;
}

std::uint32_t FakeTapDriver::Read(DeviceHandle device, std::span<std::uint8_t> buffer, std::uint32_t* transferred,
                                  _OVERLAPPED* overlapped) {
  std::lock_guard lock(mutex_);
  if (!Usable(device)) return ERROR_INVALID_HANDLE;
  // Counted and announced before the failures below, so WaitForReads also sees reads that fail at
  // once.
  ++reads_;
  changed_.notify_all();
  // Removal comes before saved cancellations and queued packets: a removed device delivers nothing
  // more.
  if (removed_) return removed_;
  // A driver that cannot take reads now (media disconnected, a power transition) fails them
  // inside the call.
  if (cancels_left_ > 0) {
    --cancels_left_;
    return kErrorOperationAborted;
  }
  if (!inbound_.empty()) {
    std::vector<std::uint8_t> packet = std::move(inbound_.front());
    inbound_.pop_front();
    std::size_t n = std::min(packet.size(), buffer.size());
    std::memcpy(buffer.data(), packet.data(), n);
    return Answer(overlapped, 0, static_cast<std::uint32_t>(n), transferred);
  }
  // An event still set by an earlier operation would make this read look complete. The lock keeps
  // Complete from setting it before the request is filed.
  ResetEvent(overlapped->hEvent);
  requests_[overlapped] = Request{true, buffer};
  changed_.notify_all();
  return kErrorIoPending;
}

std::uint32_t FakeTapDriver::Write(DeviceHandle device, std::span<const std::uint8_t> packet,
                                   std::uint32_t* transferred, _OVERLAPPED* overlapped) {
  std::lock_guard lock(mutex_);
  if (!Usable(device)) return ERROR_INVALID_HANDLE;
  if (removed_) return removed_;
  // A short write records just the accepted bytes, and the caller is told the same number.
  std::size_t accepted = std::min(packet.size(), accept_at_most_);
  written_.emplace_back(packet.begin(), packet.begin() + static_cast<std::ptrdiff_t>(accepted));
  return Answer(overlapped, 0, static_cast<std::uint32_t>(accepted), transferred);
}

std::uint32_t FakeTapDriver::Control(DeviceHandle device, std::uint32_t code, std::span<const std::uint8_t> in,
                                     std::span<std::uint8_t> out, std::uint32_t* transferred,
                                     _OVERLAPPED* overlapped) {
  std::lock_guard lock(mutex_);
  if (!Usable(device)) return ERROR_INVALID_HANDLE;
  if (removed_) return removed_;
  // Stored before the chosen error is returned, so a test can check the input of a failing call
  // too.
  control_inputs_[code].assign(in.begin(), in.end());
  if (auto failed = control_errors_.find(code); failed != control_errors_.end()) return failed->second;
  std::vector<std::uint8_t> answer;
  if (code == kTapGetMac) answer.assign(kMac.begin(), kMac.end());
  // Little-endian: 0x05dc is 5 * 256 + 220.
  if (code == kTapGetMtu) answer = {0xdc, 0x05, 0x00, 0x00};  // 1500
  // These two codes echo their input. Codes without an answer here succeed with 0 bytes.
  if (code == kTapSetMediaStatus || code == kTapConfigTun) answer.assign(in.begin(), in.end());
  // Checked before the copy, so an output that is too small is left untouched.
  if (answer.size() > out.size()) return ERROR_INSUFFICIENT_BUFFER;
  std::copy(answer.begin(), answer.end(), out.begin());
  return Answer(overlapped, 0, static_cast<std::uint32_t>(answer.size()), transferred);
}

std::uint32_t FakeTapDriver::Finish(DeviceHandle device, _OVERLAPPED* overlapped, std::uint32_t* transferred) {
  std::unique_lock lock(mutex_);
  if (!Usable(device)) return ERROR_INVALID_HANDLE;
  auto found = requests_.find(overlapped);
  // A request answered inside the call was never filed, so finishing it ends here.
  if (found == requests_.end()) return ERROR_INVALID_PARAMETER;
  // The wait releases the mutex, which lets another thread complete the request. After a timeout
  // the request stays filed and counts as pending at Close.
  if (!changed_.wait_for(lock, kFinishBound, [&] { return found->second.done; })) return WAIT_TIMEOUT;
  std::uint32_t code = found->second.code;
  // On failure the caller's count keeps its old value.
  if (code == 0) *transferred = found->second.transferred;
  requests_.erase(found);
  changed_.notify_all();
  return code;
}

// Cancelling does not remove the request; the caller still has to call Finish to collect the
// aborted status. The call is counted even when there is nothing to cancel.
void FakeTapDriver::Cancel(DeviceHandle device, _OVERLAPPED* overlapped) {
  std::lock_guard lock(mutex_);
  if (!Usable(device)) return;
  ++cancels_;
  auto found = requests_.find(overlapped);
  // A request that completed first keeps its result, so a packet that came just before the cancel
  // is not lost.
  if (found != requests_.end() && !found->second.done) Complete(overlapped, found->second, kErrorOperationAborted, 0);
}

std::uint32_t FakeTapDriver::Close(DeviceHandle device) {
  std::lock_guard lock(mutex_);
  if (!Usable(device)) return ERROR_INVALID_HANDLE;
  // Counts requests that were not finished, including completed ones whose result nobody fetched.
  pending_at_close_ = requests_.size();
  open_ = false;
  closed_ = true;
  return 0;
}

Result<std::string> FakeTapDriver::InterfaceNameByMac(std::span<const std::uint8_t, 6> mac) {
  std::lock_guard lock(mutex_);
  if (interface_name_.empty() || !std::equal(mac.begin(), mac.end(), kMac.begin())) {
    return Error::New("Failed to find the name of interface");
  }
  return interface_name_;
}

// The caller holds mutex_. When answering at once it files no request and leaves the event alone;
// otherwise the result waits for Finish, even if it is an error.
std::uint32_t FakeTapDriver::Answer(_OVERLAPPED* overlapped, std::uint32_t code, std::uint32_t n,
                                    std::uint32_t* transferred) {
  if (at_once_) {
    if (code == 0) *transferred = n;
    return code;
  }
  Request& request = requests_[overlapped];
  request = Request{};
  Complete(overlapped, request, code, n);
  return kErrorIoPending;
}

// The caller holds mutex_. The event wakes whoever waits on the OVERLAPPED, and changed_ wakes
// Finish and the test's waits. The entry stays in requests_ until Finish takes it.
void FakeTapDriver::Complete(_OVERLAPPED* overlapped, Request& request, std::uint32_t code, std::uint32_t n) {
  request.done = true;
  request.code = code;
  request.transferred = n;
  SetEvent(overlapped->hEvent);
  changed_.notify_all();
}

// The caller holds mutex_. A wrong handle or a call before the first Open adds to the count just
// like a call after Close.
bool FakeTapDriver::Usable(DeviceHandle device) {
  if (device == kHandle && open_) return true;
  ++calls_after_close_;
  return false;
}

}  // namespace vexlo::tun
