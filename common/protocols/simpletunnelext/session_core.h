// SessionCore: the rules of one protocol session without I/O, threads or clock reads.
//
//   Open ──(close message received, stream fault, read time-out, Close)──> Ended
//
// The owner moves bytes and time: it reads from its connection into ReceiveSpace (or hands
// any received piece to Feed), takes the messages out with NextMessage in arrival order,
// writes Output's pending bytes to the connection, and calls OnTimer at or after
// NextTimerAt. The core decides what the stream and the messages mean: frames and their
// bound, the decoding, the server's protocol version and options from its open result, the
// close message, which faults end the session, the ping schedule and the read time-out.
// Every time is passed in. Not thread-safe: an owner with several threads guards it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "common/errors/error.h"
#include "common/protocols/simpletunnelext/frame_assembler.h"
#include "common/protocols/simpletunnelext/frame_writer.h"
#include "common/protocols/simpletunnelext/message.h"

namespace vexlo::simpletunnelext {

struct SessionTiming {
  // A ping goes out at every multiple of this after the session began; none when it is zero.
  std::chrono::steady_clock::duration ping_interval = std::chrono::seconds(120);
  // A peer that sends nothing for this long is lost.
  std::chrono::steady_clock::duration read_timeout = std::chrono::seconds(125);
};

// Sets the fields that tell the receiver of a packets message what its packets are: with a
// peer of protocol version 0 a protocol number (AF_INET) for every packet, otherwise option 1.
void SetPacketsFormat(TunnelMessage& packets, std::uint64_t version);

class SessionCore {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  SessionCore(SessionTiming timing, TimePoint now);

  // --- Receiving
  // Where received bytes may go without a copy (see FrameAssembler::Space); empty once ended.
  std::span<std::uint8_t> ReceiveSpace();
  // n bytes were placed at the start of ReceiveSpace() at now.
  void Received(std::size_t n, TimePoint now);
  // A received piece of any size, copied in.
  void Feed(std::span<const std::uint8_t> bytes, TimePoint now);
  // The connection gave read_error instead of bytes: the session ends with it (logged as
  // FrameAssembler::ReadFailed does), except that a stream that ended in order between
  // frames or inside a body ends it with "the connection was closed". Returns the reason.
  Error ReadFailed(const Error& read_error);
  // The next received message, decoded; null when no whole frame waits or the session has
  // ended. Valid until the next call (its record is reused from frame to frame; its packets
  // keep their frame alive on their own). A frame that is no binary property list ends the
  // session ("invalid plist format: %d", or the decoding error); a header over the bound ends
  // it with "excessive size packet: %d" once the frames before that header are out.
  // A close message is handed out and ends the session in order.
  const TunnelMessage* NextMessage();

  // --- Ending
  bool Ended() const { return end_.has_value(); }
  // Why the session ended, the first reason given: empty for an orderly end (the peer's close
  // message, or Close with no error).
  Error EndReason() const { return end_.value_or(Error()); }
  // Ends the session from this side with reason and queues the close message; only the first
  // call queues it. From then on nothing else is sent.
  void Close(Error reason);
  bool CloseQueued() const { return close_queued_; }

  // --- Sending
  // Appends message as one frame to Output(). "connection is no longer valid for writing"
  // once Close ran; an encoding error otherwise.
  Error Send(const TunnelMessage& message);
  FrameWriter& Output() { return output_; }

  // --- Time
  TimePoint PingAt() const { return ping_at_; }
  // The last received byte's time plus the read time-out (from the start before any byte), for
  // an owner that reads whenever bytes are there. One that may be away from its connection for
  // a while (a blocking message handler) gives each blocking read the whole time-out instead.
  TimePoint ReadDeadline() const { return last_received_ + timing_.read_timeout; }
  // When OnTimer wants to run next; TimePoint::max() once ended.
  TimePoint NextTimerAt() const;
  // At or after NextTimerAt(): once the read deadline has passed, ends the session with
  // net::ErrTimeout ("connection read error: i/o timeout", as a read past it says); otherwise
  // queues the ping that is due. Early calls do nothing.
  void OnTimer(TimePoint now);
  // Only the ping part of OnTimer, for an owner whose reads carry ReadDeadline() themselves.
  // True when a ping was queued. Missed pings are not made up: the next is the next multiple
  // of the interval after now.
  bool QueueDuePing(TimePoint now);

  // --- From the server's open result (0 until one arrived)
  std::uint64_t Version() const { return version_; }
  Option Options() const { return options_; }

 private:
  void End(Error reason);

  const SessionTiming timing_;
  FrameAssembler frames_;
  DecodedMessage decoded_;  // the record every received frame is decoded into
  FrameWriter output_;
  std::optional<Error> end_;
  bool close_queued_ = false;
  TimePoint last_received_;
  TimePoint ping_at_;
  std::uint64_t version_ = 0;
  Option options_ = 0;
};

}  // namespace vexlo::simpletunnelext
