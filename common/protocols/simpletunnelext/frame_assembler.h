// FrameAssembler: frames reassembled from received bytes in pieces of any size, without I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <vector>

#include "common/errors/error.h"
#include "common/protocols/simpletunnelext/message.h"

namespace vexlo::simpletunnelext {

// Splits a byte stream into frame bodies: the 4-byte length header, the kMaxBodyLength bound,
// then the body in one buffer of exactly its length. Bytes come either in place (Space, then
// Commit: the owner reads straight into the frame) or copied (Feed). Complete bodies queue up
// in arrival order until taken. Once a header announces too much, the assembler takes nothing
// more: the frames before it can still be taken, then Fault() tells why the stream is unusable.
// Not thread-safe; no clock.
class FrameAssembler {
 public:
  using Body = std::shared_ptr<std::vector<std::uint8_t>>;

  // Where the next bytes may go without a copy: the rest of the header or the rest of the
  // current body (an empty body is complete with its header). Empty only once Fault() is set.
  std::span<std::uint8_t> Space();
  // n bytes (at most Space().size()) were placed at the start of Space().
  void Commit(std::size_t n);
  // Copies bytes in as far as they go: all of them, unless a fault stops it. Returns how many
  // were taken.
  std::size_t Feed(std::span<const std::uint8_t> bytes);

  // The oldest complete body not yet taken, or null.
  Body Take();
  bool HasFrame() const { return !complete_.empty(); }
  // "excessive size packet: %d" once a header announced a body over kMaxBodyLength.
  const Error& Fault() const { return fault_; }

  // Where the stream stands between frames: no byte of a next frame received yet.
  bool AtFrameStart() const { return !body_ && header_have_ == 0; }
  // Inside a header: how many of its bytes arrived (0 at a frame's start or inside a body).
  std::size_t HeaderBytes() const { return body_ ? 0 : header_have_; }
  bool InsideBody() const { return body_ != nullptr; }

  // The connection gave read_error instead of bytes. Logs it as the session always has and
  // returns the error the stream ends with: read_error itself, except that a stream that ends
  // (ErrEOF) inside a header is "invalid packet length size: %d". Lines: "connection read
  // error: ..." up to a body's first byte, "error reading remainder of packet: ..." after it.
  Error ReadFailed(const Error& read_error) const;

 private:
  // A header is complete: checks the bound and starts the body (or completes an empty one).
  void StartBody();
  void Complete();

  std::uint8_t header_[kFrameHeaderSize] = {};
  std::size_t header_have_ = 0;
  Body body_;                 // the body being filled, once its header is complete
  std::size_t body_have_ = 0;
  std::deque<Body> complete_;
  Error fault_;
};

}  // namespace vexlo::simpletunnelext
