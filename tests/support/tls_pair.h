// Test helper: a TLS handshake between a server and a client context over an in-memory BIO
// pair, on the calling thread, with what each side made of it.
//
// Usage:
//   auto out = vexlo::testing::HandshakeInMemory(server_ctx.get(), client_ctx.get());
//   EXPECT_TRUE(out.ok);                  // both sides finished, one byte went each way
//   EXPECT_EQ(out.alert, "");             // the client received no alert
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <string>

namespace vexlo::testing {

struct HandshakeOutcome {
  bool ok = false;       // the handshake completed on both sides and one byte went each way
  long verify_result = 0;  // the server's verdict on the client certificate (X509_V_OK: 0)
  std::string alert;       // the first alert the client received; empty: none
  bool reused = false;     // the client resumed its offered session
  std::shared_ptr<SSL_SESSION> session;  // the client's session afterwards
};

// host: the name the client checks the server certificate for. offer: a session the client
// tries to resume (null: none). The byte each way lets a TLS 1.3 client see the server's
// verdict on its certificate and receive its tickets.
HandshakeOutcome HandshakeInMemory(SSL_CTX* server_ctx, SSL_CTX* client_ctx, const char* host = "localhost",
                                   SSL_SESSION* offer = nullptr);

}  // namespace vexlo::testing
