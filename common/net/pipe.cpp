// The in-memory stream pair used by tests and the fuzz target.
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

#include "common/net/conn.h"

namespace vexlo::net {

namespace {

// Shared by both ends, so it lives until the last of them is gone. Empty chunks are never queued,
// so a front chunk always has unread bytes and offset[i] stays below its size.
struct PipeState {
  std::mutex mutex;  // guards everything below
  std::condition_variable changed;
  std::deque<std::vector<std::uint8_t>> chunks[2];  // chunks[i]: waiting to be read by end i
  std::size_t offset[2] = {0, 0};                   // bytes already read of chunks[i].front()
  bool closed[2] = {false, false};                  // Close was called on end i
};

class PipeEnd final : public Conn {
 public:
  PipeEnd(std::shared_ptr<PipeState> state, int side) : state_(std::move(state)), side_(side) {}
  // Dropping the last reference to an end counts as Close, so a peer waiting in Read wakes up.
  ~PipeEnd() override { Close(); }

  Result<std::size_t> Read(std::span<std::uint8_t> buffer, Deadline deadline) override {
    // Comes before the other checks, so an empty read gives 0 even on a closed end.
    if (buffer.empty()) return std::size_t{0};
    std::unique_lock lock(state_->mutex);
    auto& queue = state_->chunks[side_];
    auto ready = [&] { return !queue.empty() || state_->closed[0] || state_->closed[1]; };
    if (deadline == kNoDeadline) {
      state_->changed.wait(lock, ready);
    } else if (!state_->changed.wait_until(lock, deadline, ready)) {
      return ErrTimeout;
    }
    // The order matters: an end that was closed itself fails even with data waiting, while after
    // the peer's Close the queued chunks are delivered before ErrEOF.
    if (state_->closed[side_]) return ErrClosed;
    if (queue.empty()) return ErrEOF;
    auto& chunk = queue.front();
    std::size_t& offset = state_->offset[side_];
    // Never crosses into the next chunk: with 3 bytes queued, a 1-byte buffer takes one and leaves
    // offset at 1, and a larger buffer then gets the other 2.
    std::size_t n = std::min(buffer.size(), chunk.size() - offset);
    std::memcpy(buffer.data(), chunk.data() + offset, n);
    offset += n;
    if (offset == chunk.size()) {
      queue.pop_front();
      offset = 0;
    }
    return n;
  }

  Result<std::size_t> Write(std::span<const std::uint8_t> bytes, Deadline /*never blocks*/ = kNoDeadline) override {
    std::lock_guard lock(state_->mutex);
    if (state_->closed[side_]) return ErrClosed;
    if (state_->closed[1 - side_]) return Error::New("io: read/write on closed pipe");
    // A queued empty chunk would make Read return 0 for a buffer that has room.
    if (!bytes.empty()) state_->chunks[1 - side_].emplace_back(bytes.begin(), bytes.end());
    state_->changed.notify_all();
    return bytes.size();
  }

  void Close() override {
    std::lock_guard lock(state_->mutex);
    state_->closed[side_] = true;
    state_->changed.notify_all();
  }

  std::string RemoteAddress() const override { return side_ == 0 ? "pipe:1" : "pipe:0"; }
  std::string String() const override { return "[Pipe local=pipe:" + std::to_string(side_) + " remote=" + RemoteAddress() + "]"; }

 private:
  std::shared_ptr<PipeState> state_;
  const int side_;
};

}  // namespace

std::pair<std::shared_ptr<Conn>, std::shared_ptr<Conn>> NewPipe() {
  auto state = std::make_shared<PipeState>();
  return {std::make_shared<PipeEnd>(state, 0), std::make_shared<PipeEnd>(state, 1)};
}

}  // namespace vexlo::net
