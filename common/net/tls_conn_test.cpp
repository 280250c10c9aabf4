// TlsConn over loopback: mutual TLS, certificate checks, deadlines and concurrent use.
#include "common/net/tls_conn.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_pki.h"

namespace vexlo::net {
namespace {

using namespace std::chrono_literals;
using testing::SharedTestPki;

Deadline Soon() { return Clock::now() + 10s; }

// A loopback TLS server that accepts one connection on its own thread.
class OneShotServer {
 public:
  // Listening happens here, before the task starts, so Port() is valid and a dial can connect as
  // soon as the constructor returns. ctx is borrowed by the task and must outlive this object.
  explicit OneShotServer(SSL_CTX* ctx) {
    auto listener = TcpListener::Listen("127.0.0.1", 0);
    EXPECT_TRUE(listener) << listener.error().Message();
    listener_ = std::move(*listener);
    accepted_ = std::async(std::launch::async, [this, ctx] { return TlsConn::Accept(*listener_, ctx, Soon()); });
  }
  // Close ends an accept that nobody dialled. The members then go in reverse order: the future
  // from std::async blocks until its task ends, and only after that is the listener it uses freed.
  // Keep listener_ declared before accepted_.
  ~OneShotServer() { listener_->Close(); }
  std::uint16_t Port() const { return listener_->Port(); }
  // Waits for the server's handshake to end, well or badly. A future gives its value once, so call
  // this at most once per server.
  Result<std::shared_ptr<TlsConn>> Take() { return accepted_.get(); }

 private:
  std::unique_ptr<TcpListener> listener_;
  std::future<Result<std::shared_ptr<TlsConn>>> accepted_;
};

struct Pair {
  std::shared_ptr<TlsConn> client, server;
};

// Returns both ends of one connection, or an empty Pair after recording the failure, so callers
// check the pointers before use. The contexts are released on return while the connections live
// on; OpenSSL counts references, so each SSL object keeps its context alive.
Pair Connect(const char* host = "127.0.0.1") {
  auto server_ctx = testing::NewServerContext(SharedTestPki());
  auto client_ctx = testing::NewClientContext(SharedTestPki());
  OneShotServer server(server_ctx.get());
  auto client = TlsConn::Dial(host, server.Port(), client_ctx.get(), Soon());
  // Taken before either result is checked, so that when the handshake fails both ends' errors are
  // printed.
  auto accepted = server.Take();
  EXPECT_TRUE(client) << client.error().Message();
  EXPECT_TRUE(accepted) << accepted.error().Message();
  if (!client || !accepted) return {};
  return {*client, *accepted};
}

// A view without a copy: the text must outlive the call that uses it, as the string literals here
// do.
std::span<const std::uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(TlsConn, MutualTlsExchangesBytesBothWays) {
  std::vector<std::string> client_prints;
  // The two hosts take different paths through the certificate check: the first is matched as an
  // IP address, the second as a name.
  for (const char* host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    Pair p = Connect(host);
    ASSERT_TRUE(p.client && p.server);
    // Each side names the other's certificate by its SHA-256: the same certificate, the same
    // name on every connection; another certificate, another name.
    const std::string client_print = p.server->PeerFingerprint();
    // SHA-256 gives 32 bytes, two hex digits each.
    EXPECT_EQ(client_print.size(), 64u);
    EXPECT_EQ(client_print.find_first_not_of("0123456789abcdef"), std::string::npos) << client_print;
    EXPECT_NE(client_print, p.client->PeerFingerprint());
    client_prints.push_back(client_print);
    // rfind with position 0 matches only at the start, so this tests the prefix. It holds for
    // localhost too, as the server listens on the IPv4 loopback only.
    EXPECT_EQ(p.client->RemoteAddress().rfind("127.0.0.1:", 0), 0u) << p.client->RemoteAddress();
    EXPECT_NE(p.client->String().find("remote=127.0.0.1:"), std::string::npos);
    ASSERT_TRUE(p.client->Write(AsBytes("ping")));
    std::uint8_t buf[16];
    auto n = p.server->Read(buf, Soon());
    ASSERT_TRUE(n);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), "ping");
    ASSERT_TRUE(p.server->Write(AsBytes("pong")));
    n = p.client->Read(buf, Soon());
    ASSERT_TRUE(n);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), "pong");
  }
  ASSERT_EQ(client_prints.size(), 2u);
  EXPECT_EQ(client_prints[0], client_prints[1]);
}

TEST(TlsConn, DialRefusesServersThatFailTheChecks) {
  const auto& pki = SharedTestPki();
  struct Case {
    const char* name;
    testing::CertAndKey server_identity;
    const char* host;
    bool verify_none_in_ctx;
  };
  const Case cases[] = {
      {"unknown issuer", testing::UntrustedServerCertificate(), "127.0.0.1", false},
      {"unknown issuer even with VERIFY_NONE in the caller's context", testing::UntrustedServerCertificate(),
       "127.0.0.1", true},
      {"name mismatch", testing::IssueCertificate(pki, "other", false, {"other.test"}, {}), "localhost", false},
      {"IP not in certificate", testing::IssueCertificate(pki, "other", false, {"127.0.0.1"}, {}), "127.0.0.1",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server_ctx = testing::NewServerContextWith(c.server_identity);
    auto client_ctx = testing::NewClientContext(pki);
    if (c.verify_none_in_ctx) SSL_CTX_set_verify(client_ctx.get(), SSL_VERIFY_NONE, nullptr);
    OneShotServer server(server_ctx.get());
    auto client = TlsConn::Dial(c.host, server.Port(), client_ctx.get(), Soon());
    ASSERT_FALSE(client);
    EXPECT_NE(client.error().Message().find("certificate verify failed"), std::string::npos)
        << client.error().Message();
    // The client gives up during the handshake, so the server's side must fail as well and yield
    // no connection.
    EXPECT_FALSE(server.Take());
  }
}

TEST(TlsConn, DialRefusesAnEmptyHostWithoutDialling) {
  auto listener = TcpListener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(listener);
  auto client_ctx = testing::NewClientContext(SharedTestPki());
  auto client = TlsConn::Dial("", (*listener)->Port(), client_ctx.get(), Clock::now() + 200ms);
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().Message(), "dial tcp :" + std::to_string((*listener)->Port()) + ": no host to dial");
  // A dial to loopback would have completed its TCP connect before Dial returned.
  auto accepted = (*listener)->AcceptSocket(Clock::now());
  // With a deadline of now, AcceptSocket can only return a connection that is already queued;
  // ErrTimeout therefore proves that none was made.
  ASSERT_FALSE(accepted);
  EXPECT_TRUE(accepted.error().Is(ErrTimeout)) << accepted.error().Message();
}

TEST(TlsConn, ServerRequiresClientCertificate) {
  auto server_ctx = testing::NewServerContext(SharedTestPki());
  auto client_ctx = testing::NewClientContext(SharedTestPki(), /*with_client_cert=*/false);
  OneShotServer server(server_ctx.get());
  auto client = TlsConn::Dial("127.0.0.1", server.Port(), client_ctx.get(), Soon());
  // Waiting for the server to refuse first means the client's Read below looks for an alert about
  // a decision already taken.
  EXPECT_FALSE(server.Take());
  // TLS 1.3: the refusal arrives after the client's handshake completed. Either way the
  // client's error says its certificate was refused, which no retry mends.
  Error refused = client ? Error() : client.error();
  if (client) {
    std::uint8_t buf[1];
    auto read = (*client)->Read(buf, Soon());
    ASSERT_FALSE(read);
    refused = read.error();
  }
  EXPECT_TRUE(refused.Is(ErrCertificateRefused)) << refused.Message();
  EXPECT_NE(refused.Message().find("alert"), std::string::npos) << refused.Message();
}

// The counterpart of the test above: an ordinary close by the peer also makes Read fail, but a
// caller must still be able to tell it from a refusal that rules out retrying.
TEST(TlsConn, OnlyAnAlertAboutOurCertificateIsARefusal) {
  Pair pair = Connect();
  ASSERT_TRUE(pair.client && pair.server);
  pair.server->Close();
  std::uint8_t buf[1];
  auto read = pair.client->Read(buf, Soon());
  ASSERT_FALSE(read);
  EXPECT_FALSE(read.error().Is(ErrCertificateRefused)) << read.error().Message();
}

TEST(TlsConn, HandshakeAndReadHonourDeadlines) {
  // A listener that never runs the handshake: the TCP connect succeeds, the handshake waits.
  auto listener = TcpListener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(listener);
  auto client_ctx = testing::NewClientContext(SharedTestPki());
  // The kernel completes the TCP connect from the listen queue without any accept, so the 50 ms
  // run out while the client waits for the server's handshake reply.
  auto client = TlsConn::Dial("127.0.0.1", (*listener)->Port(), client_ctx.get(), Clock::now() + 50ms);
  ASSERT_FALSE(client);
  EXPECT_TRUE(client.error().Is(ErrTimeout)) << client.error().Message();

  Pair p = Connect();
  ASSERT_TRUE(p.client);
  std::uint8_t buf[4];
  EXPECT_TRUE(p.client->Read(buf, Clock::now() + 20ms).error().Is(ErrTimeout));
  // An empty buffer asks for nothing, so the result is 0 bytes and not a time-out, even though the
  // deadline has already come.
  EXPECT_EQ(*p.client->Read(std::span(buf, 0), Clock::now()), 0u);
}

TEST(TlsConn, CloseWakesReaderAndPeerSeesEndOfStream) {
  Pair p = Connect();
  ASSERT_TRUE(p.client);
  // Declared before the thread, so it is destroyed after the jthread has joined and set_value
  // never touches a dead promise.
  std::promise<Error> read_result;
  std::jthread reader([&] {
    std::uint8_t buf[4];
    read_result.set_value(p.client->Read(buf, Clock::now() + 60s).error());
  });
  auto started = Clock::now();
  // Nothing makes the reader start first, so Close may come before or during its Read; both orders
  // must end in ErrClosed. The second call checks that closing twice is harmless.
  p.client->Close();
  p.client->Close();
  auto future = read_result.get_future();
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(future.get().Is(ErrClosed));
  EXPECT_LT(Clock::now() - started, 10s);
  std::uint8_t buf[4];
  EXPECT_TRUE(p.server->Read(buf, Soon()).error().Is(ErrEOF));
  EXPECT_TRUE(p.client->Write(AsBytes("x")).error().Is(ErrClosed));
  EXPECT_TRUE(TcpListener::Listen("127.0.0.1", 0));
}

// The reader is already inside its wait for a silent peer when Close comes from another
// thread, as when a user disconnects an idle tunnel. The pause only lets the reader reach its
// wait; without it the test could pass by closing first, never fail spuriously.
TEST(TlsConn, CloseWakesReadAlreadyWaitingOnSilentPeer) {
  Pair p = Connect();
  ASSERT_TRUE(p.client);
  std::promise<void> first_read;
  std::promise<Error> second_read;
  std::jthread reader([&] {
    std::uint8_t buf[4];
    auto n = p.client->Read(buf, Soon());
    // Set before n is checked, and a failed first Read also fills second_read, so the test's
    // thread is not left waiting on either promise.
    first_read.set_value();
    if (!n) {
      second_read.set_value(n.error());
      return;
    }
    // The 30 s deadline is far beyond the 5 s allowed below, so a Read that merely timed out
    // cannot pass for one woken by Close.
    second_read.set_value(p.client->Read(buf, Clock::now() + 30s).error());
  });
  ASSERT_TRUE(p.server->Write(AsBytes("x")));
  ASSERT_EQ(first_read.get_future().wait_for(10s), std::future_status::ready);
  std::this_thread::sleep_for(300ms);

  p.client->Close();
  auto woken = second_read.get_future();
  bool ready = woken.wait_for(5s) == std::future_status::ready;
  if (!ready) p.server->Close();  // let the stuck reader end before the thread is joined
  ASSERT_TRUE(ready) << "Close left the pending Read blocked";
  EXPECT_TRUE(woken.get().Is(ErrClosed));
}

// Each writer repeats its own letter (a, b or c), so a chunk holding two letters means that two
// Writes were mixed. The reader expects 3 * 50 * 20000 = 3,000,000 bytes in all.
TEST(TlsConn, ConcurrentWritersAndOneReaderKeepWholeWrites) {
  Pair p = Connect();
  ASSERT_TRUE(p.client);
  constexpr int kWriters = 3, kWrites = 50;
  constexpr std::size_t kChunk = 20000;  // spans several TLS records
  std::vector<std::jthread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      std::vector<std::uint8_t> chunk(kChunk, static_cast<std::uint8_t>('a' + w));
      for (int i = 0; i < kWrites; ++i) ASSERT_TRUE(p.client->Write(chunk));
    });
  }
  std::size_t total = 0;
  std::vector<std::uint8_t> buf(kChunk);
  // Position within the current chunk, kept across Reads because a Read may end anywhere in one.
  // After byte 19999 it becomes 20000, wraps to 0 at the next byte, and that byte sets the letter
  // for the new chunk.
  std::size_t in_chunk = 0;
  std::uint8_t current = 0;
  while (total < kWriters * kWrites * kChunk) {
    auto n = p.server->Read(buf, Soon());
    ASSERT_TRUE(n) << n.error().Message();
    for (std::size_t i = 0; i < *n; ++i, ++in_chunk) {
      if (in_chunk == kChunk) in_chunk = 0;
      if (in_chunk == 0) current = buf[i];
      ASSERT_EQ(buf[i], current) << "writes interleaved";
    }
    total += *n;
  }
  // Destroying the jthreads joins them, so no Write is still running when the server closes.
  writers.clear();
  p.server->Close();
}

TEST(TcpListener, CloseWakesAccept) {
  auto listener = TcpListener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(listener);
  auto accepted = std::async(std::launch::async, [&] { return (*listener)->AcceptSocket(Clock::now() + 30s); });
  std::this_thread::sleep_for(300ms);  // lets the accept reach its wait (see above)
  (*listener)->Close();
  ASSERT_EQ(accepted.wait_for(5s), std::future_status::ready) << "Close left the pending accept blocked";
  EXPECT_TRUE(accepted.get().error().Is(ErrClosed));
}

}  // namespace
}  // namespace vexlo::net
