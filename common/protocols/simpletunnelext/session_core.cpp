// The session core: received bytes to messages, the session's end, the ping and the read time-out.
#include "common/protocols/simpletunnelext/session_core.h"

#include <algorithm>
#include <string>

#include "common/log/log.h"
#include "common/net/conn.h"

namespace vexlo::simpletunnelext {
namespace {

const Error& ErrNotWritable() {
  static const Error e = Error::New("connection is no longer valid for writing");
  return e;
}

const Error& ErrConnectionClosed() {
  static const Error e = Error::New("the connection was closed");
  return e;
}

TunnelMessage Bare(TunnelCommand command) {
  TunnelMessage m;
  m.Identifier = 0;
  m.Command = command;
  return m;
}

}  // namespace

void SetPacketsFormat(TunnelMessage& packets, std::uint64_t version) {
  if (version == 0) {
    packets.Protocols.assign(packets.Packets.size(), 2);  // AF_INET for each packet
  } else {
    packets.Options = 1;
  }
}

SessionCore::SessionCore(SessionTiming timing, TimePoint now)
    : timing_(timing),
      last_received_(now),
      ping_at_(timing.ping_interval > std::chrono::steady_clock::duration::zero() ? now + timing.ping_interval
                                                                              : TimePoint::max()) {}

std::span<std::uint8_t> SessionCore::ReceiveSpace() {
  if (end_) return {};
  return frames_.Space();
}

void SessionCore::Received(std::size_t n, TimePoint now) {
  if (end_ || n == 0) return;
  last_received_ = now;
  frames_.Commit(n);
}

void SessionCore::Feed(std::span<const std::uint8_t> bytes, TimePoint now) {
  if (end_ || bytes.empty()) return;
  last_received_ = now;
  (void)frames_.Feed(bytes);  // what a fault leaves untaken is never read
}

Error SessionCore::ReadFailed(const Error& read_error) {
  if (end_) return *end_;
  Error err = frames_.ReadFailed(read_error);
  if (err.Is(net::ErrEOF)) err = ErrConnectionClosed();
  End(err);
  return err;
}

const TunnelMessage* SessionCore::NextMessage() {
  if (end_) return nullptr;
  FrameAssembler::Body body = frames_.Take();
  if (!body) {
    if (const Error& fault = frames_.Fault()) {
      log::Error(fault.Message());
      End(fault);
    }
    return nullptr;
  }
  DecodeMessage(std::move(body), decoded_);
  if (decoded_.error) log::Error("plist unmarshal error: ", decoded_.error);
  if (decoded_.format != plist::Format::kBinary) {
    const int number = static_cast<int>(decoded_.format);
    log::Error("invalid plist format: ", number);
    End(decoded_.error ? decoded_.error : Error::New("invalid plist format: " + std::to_string(number)));
    return nullptr;
  }
  const TunnelMessage& message = decoded_.message;
  if (message.Command != TunnelCommandOpen && message.Command != TunnelCommandPackets &&
      message.Command != TunnelCommandPing) {
    log::Debug("TunnelCommand:", message.Command);
  }
  if (message.Command == TunnelCommandOpenResult) {
    version_ = message.Version;
    options_ = message.Options;
  }
  if (message.Command == TunnelCommandClose) End(Error());
  return &message;
}

void SessionCore::End(Error reason) {
  if (!end_) end_ = std::move(reason);
}

void SessionCore::Close(Error reason) {
  End(std::move(reason));
  if (close_queued_) return;
  close_queued_ = true;
  if (Error e = output_.Append(Bare(TunnelCommandClose))) log::Error("error encoding packet: ", e);
}

Error SessionCore::Send(const TunnelMessage& message) {
  if (close_queued_) return ErrNotWritable();
  if (Error e = output_.Append(message)) {
    log::Error("error encoding packet: ", e);
    return e;
  }
  return {};
}

SessionCore::TimePoint SessionCore::NextTimerAt() const {
  if (end_) return TimePoint::max();
  return std::min(ping_at_, ReadDeadline());
}

void SessionCore::OnTimer(TimePoint now) {
  if (end_) return;
  if (now >= ReadDeadline()) {
    log::Error("connection read error: ", net::ErrTimeout);
    End(net::ErrTimeout);
    return;
  }
  (void)QueueDuePing(now);
}

bool SessionCore::QueueDuePing(TimePoint now) {
  if (end_ || now < ping_at_) return false;
  const auto missed = (now - ping_at_) / timing_.ping_interval;
  ping_at_ += (missed + 1) * timing_.ping_interval;
  log::Debug("sending ping");
  return !Send(Bare(TunnelCommandPing));
}

}  // namespace vexlo::simpletunnelext
