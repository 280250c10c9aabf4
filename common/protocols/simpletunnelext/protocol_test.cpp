// The protocol session over a real TLS loopback connection (and a pipe where a fault is needed).
#include "common/protocols/simpletunnelext/protocol.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "common/log/log.h"
#include "common/net/tls_conn.h"
#include "common/protocols/simpletunnelext/frame_reader.h"
#include "common/sync/channel.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_pki.h"

namespace vexlo::simpletunnelext {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// Records what the session hands over. Optionally rejects a command or closes on one.
class RecordingProcessor : public SimpleTunnelExtProcessor {
 public:
  void OnClose(Error err) override {
    ++close_calls;
    closes.TrySend(err);
    if (on_close) on_close();
  }
  Error ProcessMessage(const TunnelMessage& message) override {
    messages.TrySend(message);
    if (message.Command == reject) return Error::New("rejected " + ToText(message.Command));
    if (message.Command == TunnelCommandClose) {
      if (auto s = session.lock()) s->Close(Error());
    }
    return {};
  }
  sync::Channel<TunnelMessage> messages{100};
  sync::Channel<Error> closes{10};
  std::atomic<int> close_calls{0};
  TunnelCommand reject = static_cast<TunnelCommand>(-1);
  std::weak_ptr<SimpleTunnelExtProtocol> session;  // set to close on the server's close message
  std::function<void()> on_close;
};

Bytes Header(std::uint32_t frame_length) {
  Bytes h(4);
  for (int i = 0; i < 4; ++i) h[i] = static_cast<std::uint8_t>(frame_length >> (8 * i));
  return h;
}

Bytes Frame(TunnelCommand command, std::uint64_t version = 0) {
  TunnelMessage m;
  m.Command = command;
  m.Version = version;
  Bytes frame;
  EXPECT_FALSE(EncodeFrame(m, frame));
  return frame;
}

// What an owner does at the end: close, wait for the tasks, drop.
void ReleaseSession(std::shared_ptr<SimpleTunnelExtProtocol>& session) {
  session->Close(Error());
  session->Join();
  session.reset();
}

// A packets message of about 96 KiB, to fill a peer's buffers quickly.
TunnelMessage BigPackets() {
  TunnelMessage m;
  m.Command = TunnelCommandPackets;
  for (int i = 0; i < 32; ++i) m.Packets.push_back(MakePacket(std::vector<std::uint8_t>(3000, 0x45)));
  return m;
}

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::SetOutput(capture_);
    log::SetLogLevel("debug");
    SimpleTunnelExtProtocol::SetTimingForTesting(SimpleTunnelExtProtocol::kPingInterval,
                                                 SimpleTunnelExtProtocol::kReadTimeout);
  }
  void TearDown() override {
    if (session_) ReleaseSession(session_);
    SimpleTunnelExtProtocol::SetTimingForTesting(SimpleTunnelExtProtocol::kPingInterval,
                                                 SimpleTunnelExtProtocol::kReadTimeout);
    log::SetOutput(log::NewStreamWriter(stderr, false));
    log::SetLogLevel("info");
  }

  // Connects a client TlsConn to a loopback server and makes a session on the client side.
  void Connect() {
    auto server_ctx = testing::NewServerContext(testing::SharedTestPki());
    auto client_ctx = testing::NewClientContext(testing::SharedTestPki());
    auto listener = net::TcpListener::Listen("127.0.0.1", 0);
    ASSERT_TRUE(listener);
    auto accepted = std::async(std::launch::async, [&] {
      return net::TlsConn::Accept(**listener, server_ctx.get(), net::Clock::now() + 10s);
    });
    auto client = net::TlsConn::Dial("127.0.0.1", (*listener)->Port(), client_ctx.get(), net::Clock::now() + 10s);
    auto server = accepted.get();
    ASSERT_TRUE(client && server);
    server_ = *server;
    session_ = SimpleTunnelExtProtocol::New({}, 0);
    session_->SetConnection(*client);
    session_->SetProcessor(processor_);
    ASSERT_FALSE(session_->Start());
  }

  void ServerWrite(const Bytes& bytes) { ASSERT_TRUE(server_->Write(bytes)); }

  // The next frame the client sent, decoded.
  TunnelMessage ServerReadMessage() {
    auto body = ReadFrame(*server_, 10s);
    EXPECT_TRUE(body) << body.error().Message();
    if (!body) {
      return {};
    }
    DecodedMessage d = DecodeMessage(*body);
    EXPECT_FALSE(d.error);
    return d.message;
  }

  Error WaitClosed() {
    auto err = processor_->closes.RecvFor(10s);
    EXPECT_TRUE(err.has_value()) << "session did not close";
    return err.value_or(Error::New("timeout"));
  }

  std::shared_ptr<vexlo::testing::LogLines> capture_ = std::make_shared<vexlo::testing::LogLines>();
  std::shared_ptr<RecordingProcessor> processor_ = std::make_shared<RecordingProcessor>();
  std::shared_ptr<net::TlsConn> server_;
  std::shared_ptr<SimpleTunnelExtProtocol> session_;
};

TEST_F(SessionTest, DeliversMessagesAndClosesOnTheServersCloseMessage) {
  Connect();
  processor_->session = session_;
  EXPECT_EQ(session_->String().rfind("[SimpleTunnelExtProtocol active=true conn=[TlsConn local=", 0), 0u)
      << session_->String();
  Bytes open = Frame(TunnelCommandOpenResult, 3);
  // The open result arrives with its length prefix split over two writes, the body in pieces.
  ServerWrite(Bytes(open.begin(), open.begin() + 2));
  ServerWrite(Bytes(open.begin() + 2, open.begin() + 9));
  ServerWrite(Bytes(open.begin() + 9, open.end()));
  ServerWrite(Frame(TunnelCommandPing));
  ServerWrite(Frame(TunnelCommandClose));
  for (TunnelCommand expected : {TunnelCommandOpenResult, TunnelCommandPing, TunnelCommandClose}) {
    auto m = processor_->messages.RecvFor(10s);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->Command, expected);
  }
  EXPECT_EQ(session_->Version(), 3u);
  EXPECT_FALSE(WaitClosed());
  EXPECT_EQ(ServerReadMessage().Command, TunnelCommandClose);
  EXPECT_FALSE(session_->Active());
  EXPECT_EQ(session_->Send(TunnelMessage{}).Message(), "connection is no longer valid for writing");
  std::string log = capture_->Text();
  EXPECT_NE(log.find("msg=\"[TunnelCommand: TunnelCommand[7]]\""), std::string::npos) << log;
  EXPECT_NE(log.find("msg=\"[TunnelCommand: TunnelCommand[4]]\""), std::string::npos) << log;
  EXPECT_EQ(log.find("TunnelCommand[1000]"), std::string::npos) << log;
  EXPECT_EQ(processor_->close_calls.load(), 1);
}

TEST_F(SessionTest, ReceiveErrorsCloseTheSession) {
  struct Case {
    const char* name;
    std::vector<Bytes> writes;
    bool server_closes;
    std::string error;   // the error the session closes with (empty: any)
    std::string logged;  // a line the log must hold
  };
  Bytes xml_body;
  std::string xml = R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>command</key><integer>1000</integer></dict></plist>)";
  Bytes xml_frame = Header(static_cast<std::uint32_t>(xml.size() + 4));
  xml_frame.insert(xml_frame.end(), xml.begin(), xml.end());
  Bytes ping = Frame(TunnelCommandPing);
  const Case cases[] = {
      {"clean end of stream", {}, true, "the connection was closed", "connection read error: EOF"},
      {"stream ends inside the length prefix", {Bytes(ping.begin(), ping.begin() + 2)}, true,
       "invalid packet length size: 2", "msg=\"invalid packet length size: 2\""},
      {"oversize frame", {Header(131077)}, false, "excessive size packet: 131073",
       "msg=\"excessive size packet: 131073\""},
      {"L = 0", {Header(0)}, false, "excessive size packet: 4294967292", "excessive size packet: 4294967292"},
      {"L = 4", {Header(4)}, false, "", "msg=\"invalid plist format: 0\""},
      {"XML body", {xml_frame}, false, "invalid plist format: 1", "msg=\"invalid plist format: 1\""},
      {"processor rejects", {Frame(TunnelCommandOpenResult, 9)}, false, "rejected TunnelCommand[7]",
       "msg=\"error processing tunnel message: rejected TunnelCommand[7]\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    processor_ = std::make_shared<RecordingProcessor>();
    processor_->reject = TunnelCommandOpenResult;
    Connect();
    for (const auto& w : c.writes) ServerWrite(w);
    if (c.server_closes) server_->Close();
    Error err = WaitClosed();
    ASSERT_TRUE(err);
    if (!c.error.empty()) {
      EXPECT_EQ(err.Message(), c.error);
    }
    EXPECT_NE(capture_->Text().find(c.logged), std::string::npos) << capture_->Text();
    EXPECT_FALSE(session_->Active());
    if (std::string(c.name) == "processor rejects") {
      EXPECT_EQ(session_->Version(), 9u);  // stored before the processor saw the message
    }
    if (!c.server_closes) {
      EXPECT_EQ(ServerReadMessage().Command, TunnelCommandClose);
    }
    EXPECT_EQ(processor_->close_calls.load(), 1);
    ReleaseSession(session_);
  }
}

TEST_F(SessionTest, CloseFromTwoThreadsSendsOneCloseMessageAndCallsOnCloseOnce) {
  Connect();
  std::promise<void> go;
  std::shared_future<void> start = go.get_future().share();
  std::vector<std::thread> closers;
  for (int i = 0; i < 2; ++i) {
    closers.emplace_back([&, i] {
      start.wait();
      session_->Close(i == 0 ? Error::New("first") : Error());
    });
  }
  go.set_value();
  for (auto& closer : closers) closer.join();
  session_->Close(Error());
  session_->Stop();
  WaitClosed();
  EXPECT_EQ(processor_->close_calls.load(), 1);
  EXPECT_EQ(ServerReadMessage().Command, TunnelCommandClose);
  std::uint8_t byte;
  auto after = server_->Read(std::span(&byte, 1), net::Clock::now() + 10s);
  EXPECT_TRUE(after.error().Is(net::ErrEOF)) << after.error().Message();
}

TEST_F(SessionTest, PingsAndClosesOnReadTimeout) {
  SimpleTunnelExtProtocol::SetTimingForTesting(20ms, 300ms);
  Connect();
  TunnelMessage ping = ServerReadMessage();
  EXPECT_EQ(ping.Command, TunnelCommandPing);
  EXPECT_EQ(ping.Identifier, 0);
  EXPECT_TRUE(ping.Packets.empty());
  Error err = WaitClosed();
  EXPECT_TRUE(err.Is(net::ErrTimeout)) << err.Message();
  std::string log = capture_->Text();
  EXPECT_NE(log.find("msg=\"[sending ping]\""), std::string::npos);
  EXPECT_NE(log.find("msg=\"connection read error: i/o timeout\""), std::string::npos) << log;
}

TEST_F(SessionTest, ParentStopEndsTheSession) {
  sync::StopSource parent;
  auto session = SimpleTunnelExtProtocol::New(parent.Token(), 0);
  auto [client, server] = net::NewPipe();
  session->SetConnection(client);
  session->SetProcessor(processor_);
  ASSERT_FALSE(session->Start());
  parent.RequestStop();
  EXPECT_FALSE(WaitClosed());
  EXPECT_NE(capture_->Text().find("protocol context done: "), std::string::npos);
  ReleaseSession(session);
}

// A connection whose Write throws, standing for an unexpected fault inside Send.
class ThrowingConn : public net::Conn {
 public:
  explicit ThrowingConn(std::shared_ptr<net::Conn> inner) : inner_(std::move(inner)) {}
  Result<std::size_t> Read(std::span<std::uint8_t> b, net::Deadline d) override { return inner_->Read(b, d); }
  Result<std::size_t> Write(std::span<const std::uint8_t>, net::Deadline) override { throw std::runtime_error("boom"); }
  void Close() override { inner_->Close(); }
  std::string RemoteAddress() const override { return inner_->RemoteAddress(); }
  std::string String() const override { return "throwing"; }

 private:
  std::shared_ptr<net::Conn> inner_;
};

TEST_F(SessionTest, FaultInSendClosesTheSessionAndIsReported) {
  auto session = SimpleTunnelExtProtocol::New({}, 0);
  auto [client, server] = net::NewPipe();
  session->SetConnection(std::make_shared<ThrowingConn>(client));
  session->SetProcessor(processor_);
  TunnelMessage ping;
  ping.Command = TunnelCommandPing;
  Error err = session->Send(ping);
  EXPECT_EQ(err.Message(), "pkg: boom");
  EXPECT_EQ(WaitClosed().Message(), "pkg: boom");
  EXPECT_FALSE(session->Active());
  EXPECT_NE(capture_->Text().find("msg=\"error sending message:pkg: boom\""), std::string::npos) << capture_->Text();
}

// Forwards to a pipe end and remembers where the last frame it was given lay in memory.
class RememberingConn : public net::Conn {
 public:
  explicit RememberingConn(std::shared_ptr<net::Conn> inner) : inner_(std::move(inner)) {}
  Result<std::size_t> Read(std::span<std::uint8_t> b, net::Deadline d) override { return inner_->Read(b, d); }
  Result<std::size_t> Write(std::span<const std::uint8_t> bytes, net::Deadline d) override {
    last = bytes;
    return inner_->Write(bytes, d);
  }
  void Close() override { inner_->Close(); }
  std::string RemoteAddress() const override { return inner_->RemoteAddress(); }
  std::string String() const override { return "remembering"; }
  std::span<const std::uint8_t> last;  // the session's send buffer, as it was written

 private:
  std::shared_ptr<net::Conn> inner_;
};

TEST_F(SessionTest, CredentialsDoNotStayInTheSendBuffer) {
  auto session = SimpleTunnelExtProtocol::New({}, 0);
  auto [client, server] = net::NewPipe();
  auto conn = std::make_shared<RememberingConn>(client);
  session->SetConnection(conn);
  const std::string secret = "correct horse battery staple";
  // The buffer keeps its size from frame to frame: the credential frames are written over a
  // larger one.
  ASSERT_FALSE(session->Send(BigPackets()));
  ASSERT_TRUE(ReadFrame(*server, 10s));
  auto holds = [&](std::span<const std::uint8_t> bytes, const std::string& text) {
    return std::search(bytes.begin(), bytes.end(), text.begin(), text.end()) != bytes.end();
  };
  struct Case {
    const char* name;
    std::string TunnelMessage::*field;
  };
  for (const Case& c : {Case{"password", &TunnelMessage::Password}, Case{"token", &TunnelMessage::Token}}) {
    SCOPED_TRACE(c.name);
    TunnelMessage open;
    open.Command = TunnelCommandOpen;
    open.Username = "alice";
    open.*c.field = secret;
    ASSERT_FALSE(session->Send(open));
    auto body = ReadFrame(*server, 10s);
    ASSERT_TRUE(body);
    EXPECT_EQ(DecodeMessage(*body).message.*c.field, secret) << "the frame on the wire carries it";
    ASSERT_FALSE(conn->last.empty());
    EXPECT_FALSE(holds(conn->last, secret)) << "the reused buffer still holds it after the send";
    EXPECT_FALSE(holds(conn->last, "alice"));
  }
  // Frames without credentials are left as they were written.
  ASSERT_FALSE(session->Send(BigPackets()));
  auto body = ReadFrame(*server, 10s);
  ASSERT_TRUE(body);
  EXPECT_TRUE(std::equal(conn->last.begin() + kFrameHeaderSize, conn->last.end(), (*body)->begin(), (*body)->end()));
  session->Close(Error());
  session->Join();
}

// Sends big frames on a task of its own until a Send fails; counts the sends that returned.
class Flooder {
 public:
  explicit Flooder(SimpleTunnelExtProtocol& session) : task_([this, &session] { Run(session); }) {}
  ~Flooder() { Join(); }
  void Join() {
    if (task_.joinable()) task_.join();
  }
  // Waits until the sends have stopped returning for a while: the peer's buffers are full and
  // a write is blocked (or the flood already ended).
  void WaitStalled() {
    std::unique_lock lock(mutex_);
    for (int rounds = 0; rounds < 200; ++rounds) {
      const std::uint64_t before = sent_;
      if (!changed_.wait_for(lock, 300ms, [&] { return sent_ != before || done_; })) return;
      if (done_) return;
    }
  }
  Error Result() {
    std::lock_guard lock(mutex_);
    return error_;
  }

 private:
  void Run(SimpleTunnelExtProtocol& session) {
    const TunnelMessage big = BigPackets();
    for (;;) {
      Error e = session.Send(big);
      std::lock_guard lock(mutex_);
      if (e) {
        error_ = e;
        done_ = true;
        changed_.notify_all();
        return;
      }
      ++sent_;
      changed_.notify_all();
    }
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t sent_ = 0;
  bool done_ = false;
  Error error_;
  std::thread task_;
};

// A peer that keeps the connection open but reads nothing: a sender blocks on the full
// connection while holding the send lock. Close still finishes in bounded time (the close
// message is given up), shuts the connection down, which frees the sender, and calls OnClose.
TEST_F(SessionTest, CloseIsBoundedWhenThePeerStopsReading) {
  Connect();
  Flooder flood(*session_);
  flood.WaitStalled();
  auto closed = std::async(std::launch::async, [&] { session_->Close(Error()); });
  ASSERT_EQ(closed.wait_for(30s), std::future_status::ready) << "Close hung";
  flood.Join();
  EXPECT_TRUE(flood.Result()) << "the blocked sender was not released";
  EXPECT_FALSE(WaitClosed());
  EXPECT_EQ(processor_->close_calls.load(), 1);
  session_->Join();
  EXPECT_NE(capture_->Text().find("error sending close command to client: "), std::string::npos) << capture_->Text();
}

// A write that the peer does not take within the read time-out is a lost connection: the
// session closes with the time-out error.
TEST_F(SessionTest, AWriteThePeerNeverTakesEndsTheSessionAsLost) {
  SimpleTunnelExtProtocol::SetTimingForTesting(1h, 300ms);
  Connect();
  // The peer's own pings keep the read side alive, so only the write side can time out.
  std::atomic<bool> stop{false};
  std::thread pinger([&] {
    while (!stop.load()) {
      if (!server_->Write(Frame(TunnelCommandPing), net::Clock::now() + 1s)) return;
      std::this_thread::sleep_for(50ms);  // a keep-alive's pace, not a synchronisation
    }
  });
  Flooder flood(*session_);
  flood.Join();
  Error err = WaitClosed();
  stop = true;
  pinger.join();
  EXPECT_TRUE(flood.Result().Is(net::ErrTimeout)) << flood.Result().Message();
  EXPECT_TRUE(err.Is(net::ErrTimeout)) << err.Message();
}

// A small packets message, as interactive traffic makes.
TunnelMessage SmallPackets(std::uint8_t tag) {
  TunnelMessage m;
  m.Identifier = 7;
  m.Command = TunnelCommandPackets;
  m.Options = 1;
  m.Packets.push_back(MakePacket(std::vector<std::uint8_t>(60, tag)));
  return m;
}

// Passes everything to another connection and counts the writes; a write may be made to wait
// at its start (before it reaches the connection) until the test lets it go.
class WatchedConn : public net::Conn {
 public:
  explicit WatchedConn(std::shared_ptr<net::Conn> inner) : inner_(std::move(inner)) {}
  Result<std::size_t> Read(std::span<std::uint8_t> buffer, net::Deadline deadline) override {
    return inner_->Read(buffer, deadline);
  }
  Result<std::size_t> Write(std::span<const std::uint8_t> bytes, net::Deadline deadline) override {
    ++writes;
    if (hold) {
      entered.set_value();
      (void)release.get_future().wait_for(10s);
    }
    return inner_->Write(bytes, deadline);
  }
  bool CanWriteNow(std::size_t bytes) override { return inner_->CanWriteNow(bytes); }
  void Close() override { inner_->Close(); }
  std::string RemoteAddress() const override { return inner_->RemoteAddress(); }
  std::string String() const override { return inner_->String(); }

  std::atomic<int> writes{0};
  std::atomic<bool> hold{false};  // set before the write that is to wait
  std::promise<void> entered;
  std::promise<void> release;

 private:
  std::shared_ptr<net::Conn> inner_;
};

// Whether a TLS connection can tell that it has room for a frame (Linux); where it cannot,
// TrySend never writes.
#ifdef _WIN32
constexpr bool kTlsKnowsItsRoom = false;
#else
constexpr bool kTlsKnowsItsRoom = true;
#endif

// TrySend writes the very frame Send writes when nothing stands in its way; over a connection
// that cannot tell whether it has room (a pipe) it writes nothing.
TEST_F(SessionTest, TrySendWritesSendsFrameWhenNothingWaits) {
  Connect();
  auto tried = session_->TrySend(SmallPackets(1));
  ASSERT_TRUE(tried) << tried.error().Message();
  EXPECT_EQ(*tried, kTlsKnowsItsRoom);
  ASSERT_FALSE(session_->Send(SmallPackets(1)));
  auto first = ReadFrame(*server_, 10s);
  ASSERT_TRUE(first);
  EXPECT_EQ(DecodeMessage(*first).message.Packets.at(0).bytes()[0], 1);
  if (kTlsKnowsItsRoom) {
    auto second = ReadFrame(*server_, 10s);
    ASSERT_TRUE(second);
    EXPECT_EQ(**first, **second);
  }

  auto [near, far] = net::NewPipe();
  auto piped = SimpleTunnelExtProtocol::New({}, 0);
  piped->SetConnection(near);
  auto not_sent = piped->TrySend(SmallPackets(2));
  ASSERT_TRUE(not_sent);
  EXPECT_FALSE(*not_sent);
  ASSERT_FALSE(piped->Send(SmallPackets(2)));
  auto body = ReadFrame(*far, 10s);  // the first frame on the pipe is Send's
  ASSERT_TRUE(body);
  EXPECT_EQ(DecodeMessage(*body).message.Packets.at(0).bytes()[0], 2);
  piped->Close(Error());
  piped->Join();
}

// While a Send holds the send lock, TrySend gives up at once and writes nothing; afterwards it
// sends again, and the frames arrive whole and in order.
TEST_F(SessionTest, TrySendGivesUpWhileAnotherSendWrites) {
  Connect();
  auto watched = std::make_shared<WatchedConn>(session_->Connection());
  session_->SetConnection(watched);
  watched->hold = true;
  auto held = std::async(std::launch::async, [&] { return session_->Send(SmallPackets(1)); });
  ASSERT_EQ(watched->entered.get_future().wait_for(10s), std::future_status::ready);
  watched->hold = false;
  auto tried = session_->TrySend(SmallPackets(2));
  ASSERT_TRUE(tried);
  EXPECT_FALSE(*tried);
  EXPECT_EQ(watched->writes.load(), 1);
  watched->release.set_value();
  ASSERT_EQ(held.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(held.get());
  tried = session_->TrySend(SmallPackets(3));
  ASSERT_TRUE(tried);
  EXPECT_EQ(*tried, kTlsKnowsItsRoom);
  ASSERT_FALSE(session_->Send(SmallPackets(4)));
  std::vector<std::uint8_t> expected{1, 3, 4};
  if (!kTlsKnowsItsRoom) expected = {1, 4};
  for (std::uint8_t tag : expected) {
    TunnelMessage m = ServerReadMessage();
    ASSERT_EQ(m.Packets.size(), 1u);
    EXPECT_EQ(m.Packets[0].bytes()[0], tag);
  }
}

// A peer that reads nothing fills the connection: TrySend then writes nothing and the session
// stays open, where a Send would block.
TEST_F(SessionTest, TrySendWritesNothingWhenTheConnectionIsFull) {
  Connect();
  auto watched = std::make_shared<WatchedConn>(session_->Connection());
  session_->SetConnection(watched);
  const std::vector<std::uint8_t> filler(64 * 1024, 0);
  bool full = false;
  for (int i = 0; i < 4096 && !full; ++i) {
    auto written = watched->Write(filler, net::Clock::now() + 200ms);
    full = !written && written.error().Is(net::ErrTimeout);
  }
  ASSERT_TRUE(full) << "the peer's buffers never filled";
  const int writes = watched->writes.load();
  EXPECT_FALSE(watched->CanWriteNow(100));
  auto tried = session_->TrySend(SmallPackets(1));
  ASSERT_TRUE(tried);
  EXPECT_FALSE(*tried);
  EXPECT_EQ(watched->writes.load(), writes);
  EXPECT_TRUE(session_->Active());
}

// Join waits for both tasks, so the owner may then drop the session and its processor.
TEST_F(SessionTest, JoinAfterCloseWaitsForBothTasks) {
  Connect();
  std::weak_ptr<RecordingProcessor> processor = processor_;
  server_->Close();
  EXPECT_TRUE(WaitClosed());
  session_->Join();
  session_->Join();  // a second Join returns at once
  processor_.reset();
  EXPECT_TRUE(processor.expired());  // no task holds the processor any more
  session_.reset();
}

}  // namespace
}  // namespace vexlo::simpletunnelext
