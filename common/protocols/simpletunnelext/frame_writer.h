// FrameWriter: the frames a session has to send, in one reused buffer its owner drains.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/errors/error.h"
#include "common/protocols/simpletunnelext/message.h"

namespace vexlo::simpletunnelext {

// Frames are appended behind what is still pending, and the owner writes Pending() and says
// how much went with Drained. The buffer keeps its size from frame to frame, so a steady stream
// allocates and zero-fills nothing: a frame appended to an empty writer lies at the start,
// byte for byte WriteFrame's. Once a frame that carries credentials (a password or a token) is
// in it, the whole buffer is wiped when it has drained, is cleared, or goes. Not thread-safe.
class FrameWriter {
 public:
  FrameWriter() = default;
  ~FrameWriter();
  FrameWriter(const FrameWriter&) = delete;
  FrameWriter& operator=(const FrameWriter&) = delete;

  // Appends one frame of message. An encoding error leaves the pending bytes as they were.
  Error Append(const TunnelMessage& message);
  // The bytes not yet written, oldest first.
  std::span<const std::uint8_t> Pending() const {
    return std::span<const std::uint8_t>(buffer_).subspan(start_, end_ - start_);
  }
  bool Empty() const { return start_ == end_; }
  // The first n pending bytes were written.
  void Drained(std::size_t n);
  // Drops everything pending (a connection that failed mid-frame takes no more of it).
  void Clear();
  // Frees the buffer while nothing is pending, for an owner that keeps many idle writers.
  void Release();

 private:
  void Wipe();

  std::vector<std::uint8_t> buffer_;
  std::size_t start_ = 0;  // pending bytes are [start_, end_)
  std::size_t end_ = 0;
  bool secret_ = false;  // a frame with credentials was appended since the last wipe
};

}  // namespace vexlo::simpletunnelext
