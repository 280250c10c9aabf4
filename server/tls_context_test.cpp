// The server's TLS context from files, against OpenSSL clients over a memory pair: cipher
// suites and groups, no resumption, the client certificate's purpose, and revocation.
#include "server/tls_context.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/x509_vfy.h>
#include <stdio.h>

#include <fstream>
#include <string>

#include "tests/support/log_capture.h"
#include "tests/support/temp_folder.h"
#include "tests/support/test_pki.h"

namespace vexlo::server {
namespace {

using testing::SharedTestPki;

struct Outcome {
  bool ok = false;
  long verify_result = X509_V_OK;  // the server's verdict on the client certificate
  std::string alert;                // the first alert the client received; empty: none
  bool reused = false;
  SSL_SESSION* session = nullptr;   // the client's session afterwards, owned by the caller
};

void RecordAlert(const SSL* ssl, int where, int value) {
  if ((where & SSL_CB_READ_ALERT) == 0) return;
  auto* alert = static_cast<std::string*>(SSL_get_app_data(ssl));
  if (alert->empty()) *alert = SSL_alert_desc_string_long(value);
}

// A handshake and one byte each way, so that a TLS 1.3 client sees the server's verdict and
// its tickets. offer: a session the client tries to resume.
Outcome Connect(SSL_CTX* server_ctx, SSL_CTX* client_ctx, SSL_SESSION* offer = nullptr) {
  Outcome out;
  SSL* server = SSL_new(server_ctx);
  SSL* client = SSL_new(client_ctx);
  BIO* server_io = nullptr;
  BIO* client_io = nullptr;
  BIO_new_bio_pair(&server_io, 0, &client_io, 0);
  SSL_set_bio(server, server_io, server_io);
  SSL_set_bio(client, client_io, client_io);
  SSL_set_accept_state(server);
  SSL_set_connect_state(client);
  SSL_set1_host(client, "localhost");
  SSL_set_app_data(client, &out.alert);
  SSL_set_info_callback(client, RecordAlert);
  if (offer) SSL_set_session(client, offer);
  bool server_done = false, client_done = false, failed = false;
  for (int round = 0; round < 20 && !failed && !(server_done && client_done); ++round) {
    for (auto [ssl, done] : {std::pair{client, &client_done}, std::pair{server, &server_done}}) {
      if (*done) continue;
      int rc = SSL_do_handshake(ssl);
      if (rc == 1) {
        *done = true;
      } else if (int e = SSL_get_error(ssl, rc); e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
        failed = true;
      }
    }
  }
  if (!failed && server_done && client_done) {
    char byte = 'x';
    out.ok = SSL_write(server, &byte, 1) == 1 && SSL_read(client, &byte, 1) == 1 && SSL_write(client, &byte, 1) == 1 &&
             SSL_read(server, &byte, 1) == 1;
  } else {
    // The server's alert, if it sent one.
    char byte;
    (void)SSL_read(client, &byte, 1);
  }
  out.verify_result = SSL_get_verify_result(server);
  out.reused = SSL_session_reused(client) == 1;
  out.session = SSL_get1_session(client);
  SSL_free(client);
  SSL_free(server);
  ERR_clear_error();
  return out;
}

class TlsContextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto& pki = SharedTestPki();
    Write("server.pem", pki.server.cert_pem);
    Write("server.key", pki.server.key_pem);
    Write("ca.pem", pki.ca.cert_pem);
    settings_ = {dir_.File("server.pem"), dir_.File("server.key"), dir_.File("ca.pem"), "", "", "", false};
  }
  void Write(const std::string& name, const std::string& text) { std::ofstream(dir_.File(name)) << text; }
  // Writes a new file and renames it over name, as an operator's tool would.
  void Replace(const std::string& name, const std::string& text) {
    Write(name + ".new", text);
    ASSERT_EQ(rename(dir_.File(name + ".new").c_str(), dir_.File(name).c_str()), 0);
  }
  SslCtxPtr Context() {
    auto ctx = NewServerTlsContext(settings_);
    EXPECT_TRUE(ctx) << ctx.error().Message();
    return ctx ? std::move(*ctx) : nullptr;
  }
  // Connects with identity (default: the shared client certificate) and frees the session.
  Outcome ConnectAs(SSL_CTX* server, const testing::CertAndKey* identity = nullptr) {
    auto client = identity ? testing::NewClientContextWith(SharedTestPki(), *identity)
                           : testing::NewClientContext(SharedTestPki());
    Outcome out = Connect(server, client.get());
    SSL_SESSION_free(out.session);
    out.session = nullptr;
    return out;
  }

  vexlo::testing::TempFolder dir_{"vexlo-tls-context-"};
  TlsSettings settings_;
};

TEST_F(TlsContextTest, Tls12OffersOnlyEcdheWithAeadAndTheFlagsChangeIt) {
  SslCtxPtr ctx = Context();
  ASSERT_TRUE(ctx);
  SSL* ssl = SSL_new(ctx.get());
  int tls13 = 0;
  STACK_OF(SSL_CIPHER)* ciphers = SSL_get_ciphers(ssl);
  for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i) {
    const SSL_CIPHER* c = sk_SSL_CIPHER_value(ciphers, i);
    if (SSL_CIPHER_get_kx_nid(c) == NID_kx_any) {
      ++tls13;
      continue;
    }
    EXPECT_EQ(SSL_CIPHER_get_kx_nid(c), NID_kx_ecdhe) << SSL_CIPHER_get_name(c);
    EXPECT_EQ(SSL_CIPHER_is_aead(c), 1) << SSL_CIPHER_get_name(c);
  }
  SSL_free(ssl);
  EXPECT_EQ(tls13, 3) << "the TLS 1.3 suites stay OpenSSL's";

  struct Case {
    const char* name;
    const char* server_ciphers;
    const char* server_groups;
    const char* client_ciphers;  // TLS 1.2 only when set
    const char* client_groups;
    bool ok;
  };
  for (const Case& c : {
           Case{"CBC with SHA-1, by default", "", "", "ECDHE-ECDSA-AES128-SHA", nullptr, false},
           Case{"CBC with SHA-1, when asked for", "ECDHE-ECDSA-AES128-SHA", "", "ECDHE-ECDSA-AES128-SHA", nullptr, true},
           Case{"AES-GCM", "", "", "ECDHE-ECDSA-AES256-GCM-SHA384", nullptr, true},
           Case{"ChaCha20-Poly1305", "", "", "ECDHE-ECDSA-CHACHA20-POLY1305", nullptr, true},
           Case{"TLS 1.3, a group the server took away", "", "P-384", nullptr, "X25519", false},
           Case{"TLS 1.3, the group the server kept", "", "P-384", nullptr, "P-384", true},
       }) {
    SCOPED_TRACE(c.name);
    settings_.ciphers = c.server_ciphers;
    settings_.groups = c.server_groups;
    SslCtxPtr server = Context();
    ASSERT_TRUE(server);
    auto client = testing::NewClientContext(SharedTestPki());
    if (c.client_ciphers) {
      SSL_CTX_set_max_proto_version(client.get(), TLS1_2_VERSION);
      ASSERT_EQ(SSL_CTX_set_cipher_list(client.get(), c.client_ciphers), 1);
    }
    if (c.client_groups) {
      ASSERT_EQ(SSL_CTX_set1_groups_list(client.get(), c.client_groups), 1);
    }
    Outcome out = Connect(server.get(), client.get());
    SSL_SESSION_free(out.session);
    EXPECT_EQ(out.ok, c.ok);
  }

  settings_.groups = "";
  settings_.ciphers = "NO-SUCH-CIPHER";
  auto bad = NewServerTlsContext(settings_);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Message().find("--tls-ciphers \"NO-SUCH-CIPHER\""), std::string::npos) << bad.error().Message();
  settings_.ciphers = "";
  settings_.groups = "no-such-group";
  bad = NewServerTlsContext(settings_);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Message().find("--tls-groups"), std::string::npos) << bad.error().Message();
}

// No ticket and no session id is handed out, and a session offered anyway (here one with a
// ticket from a server that issues them) leads to a full handshake, never to an alert.
TEST_F(TlsContextTest, NothingIsResumedAndAnOfferedSessionGetsNoAlert) {
  SslCtxPtr ctx = Context();
  ASSERT_TRUE(ctx);
  auto issuing = testing::NewServerContext(SharedTestPki());
  const unsigned char id_context[] = "other";
  SSL_CTX_set_session_id_context(issuing.get(), id_context, sizeof id_context);
  for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    SCOPED_TRACE(version == TLS1_2_VERSION ? "TLS 1.2" : "TLS 1.3");
    auto client = testing::NewClientContext(SharedTestPki());
    SSL_CTX_set_min_proto_version(client.get(), version);
    SSL_CTX_set_max_proto_version(client.get(), version);
    SSL_CTX_set_session_cache_mode(client.get(), SSL_SESS_CACHE_CLIENT);

    Outcome first = Connect(ctx.get(), client.get());
    ASSERT_TRUE(first.ok) << first.alert;
    ASSERT_NE(first.session, nullptr);
    EXPECT_EQ(SSL_SESSION_is_resumable(first.session), 0);
    EXPECT_EQ(SSL_SESSION_has_ticket(first.session), 0);

    Outcome elsewhere = Connect(issuing.get(), client.get());
    ASSERT_TRUE(elsewhere.ok);
    if (version == TLS1_3_VERSION) {
      ASSERT_EQ(SSL_SESSION_has_ticket(elsewhere.session), 1) << "the other server hands out a ticket to offer";
    }
    for (SSL_SESSION* offer : {first.session, elsewhere.session}) {
      Outcome again = Connect(ctx.get(), client.get(), offer);
      EXPECT_TRUE(again.ok);
      EXPECT_FALSE(again.reused);
      EXPECT_EQ(again.alert, "");
      SSL_SESSION_free(again.session);
    }
    SSL_SESSION_free(first.session);
    SSL_SESSION_free(elsewhere.session);
  }
}

TEST_F(TlsContextTest, AClientCertificateWithAnExtendedKeyUsageMustAllowClientAuth) {
  SslCtxPtr ctx = Context();
  ASSERT_TRUE(ctx);
  struct Case {
    const char* usage;
    bool ok;
  };
  for (const Case& c : {Case{"clientAuth", true}, Case{"", true}, Case{"serverAuth,clientAuth", true},
                        Case{"serverAuth", false}, Case{"codeSigning", false}}) {
    SCOPED_TRACE(c.usage);
    auto identity = testing::IssueCertificateWithUsage(SharedTestPki().ca, "usage-test", c.usage);
    Outcome out = ConnectAs(ctx.get(), &identity);
    EXPECT_EQ(out.ok, c.ok);
    if (!c.ok) {
      EXPECT_EQ(out.verify_result, X509_V_ERR_INVALID_PURPOSE);
      EXPECT_EQ(out.alert, "unsupported certificate");
    }
  }
}

TEST_F(TlsContextTest, RevokedCertificatesAreRefusedByTheCrlOfTheMoment) {
  const auto& pki = SharedTestPki();
  auto a = testing::IssueCertificate(pki, "alice", true);
  auto b = testing::IssueCertificate(pki, "bob", true);
  Write("crl.pem", testing::IssueCrl(pki.ca, {a.cert_pem}, 86400));
  settings_.crl_file = dir_.File("crl.pem");
  testing::LogCapture log;
  SslCtxPtr ctx = Context();
  ASSERT_TRUE(ctx);
  Outcome refused = ConnectAs(ctx.get(), &a);
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.verify_result, X509_V_ERR_CERT_REVOKED);
  EXPECT_EQ(refused.alert, "certificate revoked");
  EXPECT_TRUE(ConnectAs(ctx.get(), &b).ok);

  // A new file is read at the next handshake.
  Replace("crl.pem", testing::IssueCrl(pki.ca, {b.cert_pem}, 86400));
  EXPECT_TRUE(ConnectAs(ctx.get(), &a).ok);
  EXPECT_FALSE(ConnectAs(ctx.get(), &b).ok);
  EXPECT_EQ(log.CountLevel("error"), 0) << log.Text();

  // Files that cannot be used: each logged once at error level, then every client refused.
  struct Case {
    const char* name;
    std::string text;  // empty: no file at all
    const char* error;
  };
  const auto other_ca = testing::GenerateCa("Vexlo Test CA");  // the same name, another key
  for (const Case& c : {Case{"past its next update", testing::IssueCrl(pki.ca, {}, -60), "past its next update"},
                        Case{"missing", "", "stat "},
                        Case{"not a CRL", "-----BEGIN X509 CRL-----\nbm9uc2Vuc2U=\n-----END X509 CRL-----\n",
                             "cannot be parsed"},
                        Case{"no CRL in it", "# nothing\n", "holds no CRL"},
                        Case{"signed by another key", testing::IssueCrl(other_ca, {}, 86400),
                             "is not signed by a trusted CA"}}) {
    SCOPED_TRACE(c.name);
    log.Clear();
    if (c.text.empty()) {
      ASSERT_EQ(unlink(dir_.File("crl.pem").c_str()), 0);
    } else {
      Replace("crl.pem", c.text);
    }
    Outcome out = ConnectAs(ctx.get(), &b);
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.verify_result, X509_V_ERR_UNABLE_TO_GET_CRL);
    EXPECT_FALSE(ConnectAs(ctx.get()).ok);
    EXPECT_EQ(log.CountLevel("error"), 1) << log.Text();
    EXPECT_NE(log.Text().find(c.error), std::string::npos) << log.Text();
    EXPECT_NE(log.Text().find("every client is refused"), std::string::npos) << log.Text();
    // A good file again: clients are back.
    Replace("crl.pem", testing::IssueCrl(pki.ca, {}, 86400));
    EXPECT_TRUE(ConnectAs(ctx.get(), &b).ok);
  }
}

TEST_F(TlsContextTest, ASoftCrlCheckOnlyLogsAFileThatCannotBeUsed) {
  const auto& pki = SharedTestPki();
  auto a = testing::IssueCertificate(pki, "alice", true);
  Write("crl.pem", testing::IssueCrl(pki.ca, {a.cert_pem}, -60));
  settings_.crl_file = dir_.File("crl.pem");
  settings_.crl_soft = true;
  testing::LogCapture log;
  SslCtxPtr ctx = Context();
  ASSERT_TRUE(ctx);
  EXPECT_TRUE(ConnectAs(ctx.get(), &a).ok);
  EXPECT_TRUE(ConnectAs(ctx.get()).ok);
  EXPECT_EQ(log.CountLevel("error"), 1) << log.Text();
  EXPECT_NE(log.Text().find("past its next update"), std::string::npos) << log.Text();
  // A usable file is followed again.
  Replace("crl.pem", testing::IssueCrl(pki.ca, {a.cert_pem}, 86400));
  EXPECT_FALSE(ConnectAs(ctx.get(), &a).ok);

  settings_.crl_file = dir_.File("no-such-ca.pem");
  settings_.ca_file = dir_.File("no-such-ca.pem");
  EXPECT_FALSE(NewServerTlsContext(settings_));
}

}  // namespace
}  // namespace vexlo::server
