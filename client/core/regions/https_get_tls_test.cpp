// The HTTPS GET over loopback TLS: the request sent, responses, certificate checks, the
// deadline and cancelling.
#include "client/core/regions/https_get_tls.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include "common/net/tls_conn.h"
#include "tests/support/test_pki.h"

namespace vexlo::regions {
namespace {

using namespace std::chrono_literals;

// The ten seconds count from the moment of the call, so the server's accept, reads and write each
// get a fresh allowance and a stuck peer ends as an error instead of a hang.
net::Deadline Soon() { return net::Clock::now() + 10s; }

// A loopback HTTPS server for one request: it reads the request's head, sends reply, and
// then either ends the stream or, when hold, waits for the client to end it.
class OneReplyServer {
 public:
  // Port 0 lets the system pick a free port, which Port() then reports. The socket listens before
  // the constructor returns, so a client may dial before the task has reached Accept. The task
  // holds ctx as a bare pointer: the caller's context must outlive this object.
  OneReplyServer(SSL_CTX* ctx, std::string reply, bool hold = false) {
    auto listener = net::TcpListener::Listen("127.0.0.1", 0);
    EXPECT_TRUE(listener) << listener.error().Message();
    listener_ = std::move(*listener);
    done_ = std::async(std::launch::async, [this, ctx, reply = std::move(reply), hold] {
      std::string request;
      auto conn = net::TlsConn::Accept(*listener_, ctx, Soon());
      if (!conn) return request;
      std::uint8_t buffer[4096];
      // The head may come in several reads, so the blank line is searched for in all the text
      // gathered so far and is found even when split between two reads.
      while (request.find("\r\n\r\n") == std::string::npos) {
        auto read = (*conn)->Read(buffer, Soon());
        if (!read) break;
        request.append(reinterpret_cast<const char*>(buffer), *read);
      }
      // Signalled before the reply is written, so a test can act while the client is still waiting
      // for its response.
      got_request_.set_value();
      if (!reply.empty()) (void)(*conn)->Write({reinterpret_cast<const std::uint8_t*>(reply.data()), reply.size()}, Soon());
      while (hold && (*conn)->Read(buffer, Soon())) {
      }
      (*conn)->Close();
      return request;
    });
  }
  // Request() takes the future's result and leaves it invalid, hence the check before waiting. The
  // wait keeps the members alive for as long as the task uses them.
  ~OneReplyServer() {
    listener_->Close();
    if (done_.valid()) done_.wait();
  }
  std::uint16_t Port() const { return listener_->Port(); }
  std::string Url(const char* host = "localhost") const {
    return "https://" + std::string(host) + ":" + std::to_string(Port()) + "/v1/list?x=1";
  }
  // What the client sent; waits for the server to finish.
  std::string Request() { return done_.get(); }
  // Waits until the request's head has arrived.
  bool WaitForRequest() { return got_request_.get_future().wait_for(10s) == std::future_status::ready; }

 private:
  std::unique_ptr<net::TcpListener> listener_;
  std::promise<void> got_request_;
  // Declared last and so destroyed first: a future from std::async blocks in its destructor until
  // the task has ended.
  std::future<std::string> done_;
};

std::unique_ptr<HttpsGetter> TestGetter(HttpsGetLimits limits = {}) {
  return NewTlsHttpsGetter(
      [] {
        // The test helper's owning pointer gives up the context, and the shared pointer takes it
        // over with SSL_CTX_free as its deleter, the form that SslContextMaker asks for.
        return Result<std::shared_ptr<SSL_CTX>>(std::shared_ptr<SSL_CTX>(
            testing::NewClientContext(testing::SharedTestPki(), false).release(), SSL_CTX_free));
      },
      limits);
}

TEST(HttpsGet, SendsOneRequestAndReturnsTheResponseAsItCame) {
  struct Case {
    const char* name;
    std::string reply;
    int status;        // 0: an error is expected
    std::string text;  // the body, or a part of the error
  };
  // The chunks of 6, 2 and 1 bytes join to the nine bytes of [{"a":1}], within the limit of 16.
  // The reply over the limit announces 17 bytes and sends none, so it has to be refused on its
  // header alone.
  const Case cases[] = {
      {"chunked list", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n6\r\n[{\"a\":\r\n2\r\n1}\r\n1\r\n]\r\n0\r\n\r\n",
       200, "[{\"a\":1}]"},
      {"error status", "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 4\r\n\r\nbusy", 503, "busy"},
      {"redirect not followed", "HTTP/1.1 302 Found\r\nLocation: https://198.18.0.9/\r\nContent-Length: 0\r\n\r\n", 302,
       ""},
      {"body to the end of the stream", "HTTP/1.0 200 OK\r\n\r\nuntil closed", 200, "until closed"},
      {"body over the limit", "HTTP/1.1 200 OK\r\nContent-Length: 17\r\n\r\n", 0, "larger than 16 bytes"},
      {"stream cut short", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort", 0, "unexpected EOF in the body"},
      {"not HTTP", "SSH-2.0-OpenSSH_9.2\r\n", 0, "malformed status line"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto server_ctx = testing::NewServerContext(testing::SharedTestPki(), false);
    OneReplyServer server(server_ctx.get(), c.reply);
    auto response = TestGetter({.MaxBody = 16})->Get(server.Url(), "curl/7.43.0");
    if (c.status != 0) {
      ASSERT_TRUE(response) << response.error().Message();
      EXPECT_EQ(response->Status, c.status);
      EXPECT_EQ(response->Body, c.text);
    } else {
      ASSERT_FALSE(response);
      EXPECT_NE(response.error().Message().find(c.text), std::string::npos) << response.error().Message();
    }
    // Checked for the failing replies too, since the request must be the same byte for byte
    // whatever comes back. Request() can be called once per server.
    EXPECT_EQ(server.Request(), "GET /v1/list?x=1 HTTP/1.1\r\nHost: localhost:" + std::to_string(server.Port()) +
                                    "\r\nUser-Agent: curl/7.43.0\r\nAccept: */*\r\nConnection: close\r\n\r\n");
  }
}

TEST(HttpsGet, RefusesServersThatFailTheCertificateChecks) {
  struct Case {
    const char* name;
    testing::CertAndKey identity;
    const char* host;
  };
  // The second certificate comes from the trusted test PKI but is issued for another name. The
  // third is issued for localhost and dialled by address, which must not pass just because both
  // lead to the same machine.
  const Case cases[] = {
      {"unknown issuer", testing::UntrustedServerCertificate(), "127.0.0.1"},
      {"name mismatch", testing::IssueCertificate(testing::SharedTestPki(), "other", false, {"other.test"}), "localhost"},
      {"address not in the certificate", testing::IssueCertificate(testing::SharedTestPki(), "other", false, {"localhost"}),
       "127.0.0.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto server_ctx = testing::NewServerContextWith(c.identity);
    OneReplyServer server(server_ctx.get(), "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    auto response = TestGetter()->Get(server.Url(c.host), "curl/7.43.0");
    ASSERT_FALSE(response);
    // The server has a good 200 reply ready in each case, so the verification error shows that the
    // handshake stopped the request.
    EXPECT_NE(response.error().Message().find("certificate verify failed"), std::string::npos)
        << response.error().Message();
  }
}

TEST(HttpsGet, RefusesBadAddressesWithoutDialling) {
  // No server runs here: getting the address error instead of a connection error shows that the
  // check comes before the dial. The last address would smuggle a header line into the request.
  for (const char* url : {"http://127.0.0.1/list", "https://127.0.0.1:0/list", "https://127.0.0.1/a\r\nX: 1"}) {
    SCOPED_TRACE(url);
    auto response = TestGetter()->Get(url, "curl/7.43.0");
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().Message(), "invalid server list address: " + std::string(url));
  }
  // This address is good, so only the line break in the User-Agent can be the reason for the
  // refusal.
  auto response = TestGetter()->Get("https://127.0.0.1/list", "curl\r\nX-Injected: 1");
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().Message(), "invalid User-Agent");
}

TEST(HttpsGet, GivesUpAtTheDeadlineAndWhenCancelled) {
  auto server_ctx = testing::NewServerContext(testing::SharedTestPki(), false);
  {
    // An empty reply with hold gives a server that takes the request and then stays quiet, leaving
    // the client's total timeout of 300 ms as what ends the call.
    OneReplyServer silent(server_ctx.get(), "", true);
    auto start = net::Clock::now();
    auto response = TestGetter({.TotalTimeout = 300ms})->Get(silent.Url(), "curl/7.43.0");
    ASSERT_FALSE(response);
    EXPECT_TRUE(response.error().Is(net::ErrTimeout)) << response.error().Message();
    // Five seconds leaves room for a slow machine, yet stays below the server's ten, so the server
    // giving up cannot pass for the client's timeout.
    EXPECT_LT(net::Clock::now() - start, 5s);
  }
  {
    OneReplyServer silent(server_ctx.get(), "", true);
    auto getter = TestGetter();
    // Declared after the server and the getter it refers to, so if an assertion leaves the block
    // early, the future waits for Get before either of them is destroyed.
    auto pending = std::async(std::launch::async, [&] { return getter->Get(silent.Url(), "curl/7.43.0"); });
    // Makes sure that the request is in flight, so Cancel has to interrupt a waiting Get and not
    // merely be noticed at its start.
    ASSERT_TRUE(silent.WaitForRequest());
    getter->Cancel();
    ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
    auto response = pending.get();
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().Message(), "request cancelled");
  }
  {
    auto getter = TestGetter();
    // A cancel that comes before Get must stick: the call reports it instead of a failure to
    // connect.
    getter->Cancel();
    auto response = getter->Get("https://127.0.0.1:9/list", "curl/7.43.0");
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().Message(), "request cancelled");
  }
}

}  // namespace
}  // namespace vexlo::regions
