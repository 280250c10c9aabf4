// Conn: the byte stream a protocol session runs on, and the errors every implementation uses.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "common/errors/error.h"

namespace vexlo::net {

using Clock = std::chrono::steady_clock;
// A point in time after which a blocking call gives up. kNoDeadline waits without limit.
using Deadline = Clock::time_point;
inline constexpr Deadline kNoDeadline = Deadline::max();

// Predefined errors, compared with Error::Is.
extern const Error ErrEOF;       // "EOF": the peer ended the stream in order
extern const Error ErrTimeout;   // "i/o timeout": the deadline passed first
extern const Error ErrClosed;    // "use of closed network connection": Close was called on this end
extern const Error ErrCanceled;  // "operation was canceled": the caller's stop token was triggered

// A connected, reliable byte stream. Thread contract: one thread may Read while others Write
// and Close; Write calls are serialised by the implementation (a whole Write is never
// interleaved with another). Close may be called from any thread, any number of times.
class Conn {
 public:
  virtual ~Conn() = default;
  // Blocks until at least one byte is available, then returns how many were copied (1 to
  // buffer.size()). An empty buffer returns 0 at once. Errors: ErrEOF when the peer has
  // ended the stream, ErrTimeout at the deadline, ErrClosed once Close was called (a
  // pending Read returns at once), or a transport error.
  virtual Result<std::size_t> Read(std::span<std::uint8_t> buffer, Deadline deadline) = 0;
  // Writes all of bytes (blocking while the transport is full) and returns bytes.size(), or
  // an error: ErrTimeout when the peer has not taken everything by the deadline (the stream
  // may then hold part of bytes), ErrClosed after Close (a pending Write returns at once).
  virtual Result<std::size_t> Write(std::span<const std::uint8_t> bytes, Deadline deadline = kNoDeadline) = 0;
  // True when a Write of bytes would go out at once, without waiting for the transport or
  // for another caller: the answer holds only for a caller that is the sole writer. Callers
  // use it to avoid a wait, never for correctness; the default answers false.
  virtual bool CanWriteNow(std::size_t bytes) {
    (void)bytes;
    return false;
  }
  // Ends the stream and wakes pending calls. Idempotent; never blocks for long.
  virtual void Close() = 0;
  // The peer's address as "ip:port" ("[ip]:port" for IPv6).
  virtual std::string RemoteAddress() const = 0;
  // This end's address in the same form; empty for a transport without one.
  virtual std::string LocalAddress() const { return std::string(); }
  // A short text form for logs, naming both ends.
  virtual std::string String() const = 0;
};

// A pair of connected in-memory streams for tests. Each Write on one end is delivered to the
// other end as one chunk and a Read returns bytes of at most one chunk, so a test controls
// how data arrives. Writes never block (the buffer is unbounded). Close on either end ends
// both directions: the closing end gets ErrClosed, the other end reads what is left and
// then ErrEOF, and its Writes fail with "io: read/write on closed pipe".
std::pair<std::shared_ptr<Conn>, std::shared_ptr<Conn>> NewPipe();

}  // namespace vexlo::net
