// The protocol session: framed sends under one lock, the receive and ping tasks, and Close.
#include "common/protocols/simpletunnelext/protocol.h"

#include <exception>

#include "common/log/log.h"
#include "common/protocols/simpletunnelext/frame_reader.h"
#include "common/protocols/simpletunnelext/stack_trace.h"

namespace vexlo::simpletunnelext {
namespace {

using Duration = std::chrono::steady_clock::duration;

std::atomic<Duration::rep> g_ping_interval{Duration(SimpleTunnelExtProtocol::kPingInterval).count()};
std::atomic<Duration::rep> g_read_timeout{Duration(SimpleTunnelExtProtocol::kReadTimeout).count()};

const Error& ErrNotWritable() {
  static const Error e = Error::New("connection is no longer valid for writing");
  return e;
}

// The error a caught fault stands for: an Error thrown as such, otherwise "pkg: %v".
Error FaultError(std::exception_ptr fault) {
  try {
    std::rethrow_exception(fault);
  } catch (const Error& e) {
    return e ? e : Error::New("pkg: <nil>");
  } catch (const std::exception& e) {
    return Error::New(std::string("pkg: ") + e.what());
  } catch (...) {
    return Error::New("pkg: unknown fault");
  }
}

TunnelMessage Bare(TunnelCommand command) {
  TunnelMessage m;
  m.Identifier = 0;
  m.Command = command;
  return m;
}

}  // namespace

void SimpleTunnelExtProtocol::SetTimingForTesting(Duration ping_interval, Duration read_timeout) {
  g_ping_interval.store(ping_interval.count());
  g_read_timeout.store(read_timeout.count());
}

SimpleTunnelExtProtocol::SimpleTunnelExtProtocol(Role role, Duration ping_interval, Duration read_timeout)
    : role_(role), read_timeout_(read_timeout), ping_ticker_(std::make_unique<sync::Ticker>(ping_interval)) {}

std::shared_ptr<SimpleTunnelExtProtocol> SimpleTunnelExtProtocol::New(std::stop_token parent, Role role) {
  std::shared_ptr<SimpleTunnelExtProtocol> session(
      new SimpleTunnelExtProtocol(role, Duration(g_ping_interval.load()), Duration(g_read_timeout.load())));
  if (parent.stop_possible()) {
    std::stop_source context = session->context_;
    session->parent_link_.emplace(std::move(parent), std::function<void()>([context]() mutable {
                                    context.request_stop();
                                  }));
  }
  return session;
}

SimpleTunnelExtProtocol::~SimpleTunnelExtProtocol() {
  // The tasks hold a reference, so this runs either when both have ended or on one of them as
  // it returns. A thread cannot join itself: the running one is let go, as it touches nothing
  // of this session any more.
  parent_link_.reset();
  context_.request_stop();
  for (std::jthread* task : {&receive_task_, &ping_task_}) {
    if (task->joinable() && task->get_id() == std::this_thread::get_id()) task->detach();
  }
  if (auto conn = Connection()) conn->Close();
}

std::shared_ptr<net::Conn> SimpleTunnelExtProtocol::Connection() const {
  std::lock_guard lock(conn_mutex_);
  return conn_;
}

void SimpleTunnelExtProtocol::SetConnection(std::shared_ptr<net::Conn> conn) {
  std::lock_guard lock(conn_mutex_);
  conn_ = std::move(conn);
}

void SimpleTunnelExtProtocol::SetProcessor(std::weak_ptr<SimpleTunnelExtProcessor> processor) {
  std::lock_guard lock(conn_mutex_);
  processor_ = std::move(processor);
}

Error SimpleTunnelExtProtocol::Send(const TunnelMessage& message) {
  if (!active_.load()) return ErrNotWritable();
  auto conn = Connection();
  if (!conn) return Error::New("no connection to write to");
  Error fault;
  {
    std::lock_guard lock(send_mutex_);
    try {
      return SendLocked(message, *conn);
    } catch (...) {
      fault = FaultError(std::current_exception());
    }
  }  // the send lock is released before closing, which sends the close message
  log::Error("error sending message:", fault);
  WriteStackTrace();
  Close(fault);
  return fault;
}

Error SimpleTunnelExtProtocol::SendLocked(const TunnelMessage& message, net::Conn& conn) {
  send_buffer_.assign(kFrameHeaderSize, 0);
  if (send_buffer_.size() < kFrameHeaderSize) return Error::New("not enough space in write queue for packet length");
  if (Error e = AppendMessage(message, send_buffer_)) {
    log::Error("error encoding packet: ", e);
    return e;
  }
  const std::size_t length = send_buffer_.size();
  for (std::size_t i = 0; i < kFrameHeaderSize; ++i) send_buffer_[i] = static_cast<std::uint8_t>(length >> (8 * i));
  auto written = conn.Write(send_buffer_);
  if (!written) return written.error();
  if (*written < length) {
    return Error::New("not enough space in write queue for packet data: buffer size: " + std::to_string(length) +
                      " written: " + std::to_string(*written));
  }
  return {};
}

Error SimpleTunnelExtProtocol::Start() {
  receive_task_ = std::jthread([self = shared_from_this()]() mutable {
    auto session = std::move(self);  // released as the task returns, never later
    session->ReceiveTask();
  });
  ping_task_ = std::jthread([self = shared_from_this()]() mutable {
    auto session = std::move(self);
    session->PingTask();
  });
  return {};
}

void SimpleTunnelExtProtocol::ReceiveTask() {
  try {
    Error err;
    if (auto conn = Connection()) {
      err = ReceiveFrames(*conn);
    } else {
      err = Error::New("no connection to read from");
    }
    if (err.Is(net::ErrEOF)) err = Error::New("the connection was closed");
    {
      std::lock_guard lock(last_err_mutex_);
      last_err_ = err;
    }
    Close(err);
  } catch (...) {
    Error fault = FaultError(std::current_exception());
    log::Error("error processing protocol: ", fault);
    WriteStackTrace();
    Close(fault);
  }
}

Error SimpleTunnelExtProtocol::ReceiveFrames(net::Conn& conn) {
  for (;;) {
    auto body = ReadFrame(conn, read_timeout_);
    if (!body) return body.error();
    DecodedMessage decoded = DecodeMessage(std::move(*body));
    if (decoded.error) log::Error("plist unmarshal error: ", decoded.error);
    if (decoded.format != plist::Format::kBinary) {
      int number = static_cast<int>(decoded.format);
      log::Error("invalid plist format: ", number);
      return decoded.error ? decoded.error : Error::New("invalid plist format: " + std::to_string(number));
    }
    const TunnelMessage& message = decoded.message;
    if (message.Command != TunnelCommandOpen && message.Command != TunnelCommandPackets &&
        message.Command != TunnelCommandPing) {
      log::Debug("TunnelCommand:", message.Command);
    }
    if (message.Command == TunnelCommandOpenResult) version_.store(message.Version);
    std::shared_ptr<SimpleTunnelExtProcessor> processor;
    {
      std::lock_guard lock(conn_mutex_);
      processor = processor_.lock();
    }
    if (!processor) continue;
    if (Error e = processor->ProcessMessage(message)) {
      log::Error("error processing tunnel message: ", e);
      return e;
    }
  }
}

void SimpleTunnelExtProtocol::PingTask() {
  try {
    std::stop_token done = context_.get_token();
    for (;;) {
      sync::RecvStatus status = sync::RecvStatus::kTimeout;
      auto tick = ping_ticker_->C().RecvUntil(net::Clock::now() + std::chrono::hours(1), &status, done);
      if (done.stop_requested()) {
        log::Info("protocol context done: ", "[Context cancelled=true]");
        Close(LastErr());
        return;
      }
      if (!tick) continue;
      if (!active_.load()) return;
      log::Debug("sending ping");
      if (Error e = Send(Bare(TunnelCommandPing))) {
        log::Error("error sending ping: ", e);
        Close(e);
        return;
      }
    }
  } catch (...) {
    Error fault = FaultError(std::current_exception());
    log::Error("error processing protocol: ", fault);
    WriteStackTrace();
    Close(fault);
  }
}

void SimpleTunnelExtProtocol::Close(Error err) {
  if (closing_.exchange(true)) return;
  log::Debug("closing protocol: ", err);
  ping_ticker_->Stop();
  if (Error e = Send(Bare(TunnelCommandClose))) log::Error("error sending close command to client: ", e);
  active_.store(false);
  std::shared_ptr<SimpleTunnelExtProcessor> processor;
  std::shared_ptr<net::Conn> conn;
  {
    std::lock_guard lock(conn_mutex_);
    conn = conn_;
    processor = processor_.lock();
  }
  if (conn) conn->Close();
  if (processor) processor->OnClose(err);
  context_.request_stop();
}

void SimpleTunnelExtProtocol::Stop() {
  log::Debug("stop requested");
  Close(Error());
}

std::string SimpleTunnelExtProtocol::String() const {
  auto conn = Connection();
  return std::string("[SimpleTunnelExtProtocol active=") + (Active() ? "true" : "false") +
         " conn=" + (conn ? conn->String() : "<nil>") + "]";
}

Error SimpleTunnelExtProtocol::LastErr() const {
  std::lock_guard lock(last_err_mutex_);
  return last_err_;
}

}  // namespace vexlo::simpletunnelext
