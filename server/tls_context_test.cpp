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
#include "tests/support/tls_pair.h"

namespace vexlo::server {
namespace {

using testing::SharedTestPki;

using testing::HandshakeInMemory;
using Outcome = testing::HandshakeOutcome;

// Each test gets its own folder with the shared PKI's server certificate, key and CA, and
// settings_ naming them. A test edits the settings or the files, builds a context through
// NewServerTlsContext and judges it by the outcome of an in-memory handshake. The settings are
// read only when a context is made, while the CRL file is followed by a living context, so a test
// may replace that file between two handshakes.
class TlsContextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto& pki = SharedTestPki();
    Write("server.pem", pki.server.cert_pem);
    Write("server.key", pki.server.key_pem);
    Write("ca.pem", pki.ca.cert_pem);
    // The values follow the declaration order of TlsSettings, so a field added in the middle of
    // that struct would shift the ones after it.
    settings_ = {dir_.File("server.pem"), dir_.File("server.key"), dir_.File("ca.pem"), "", "", "", false};
  }
  // The temporary stream closes at the end of the statement, so the text is in the file before
  // anything reads it.
  void Write(const std::string& name, const std::string& text) { std::ofstream(dir_.File(name)) << text; }
  // Writes a new file and renames it over name, as an operator's tool would.
  void Replace(const std::string& name, const std::string& text) {
    Write(name + ".new", text);
    // The rename swaps the name in one step: a handshake finds the whole old file or the whole new
    // one. A failed assertion here leaves only this helper, not the test that called it.
    ASSERT_EQ(rename(dir_.File(name + ".new").c_str(), dir_.File(name).c_str()), 0);
  }
  SslCtxPtr Context() {
    auto ctx = NewServerTlsContext(settings_);
    // ASSERT cannot be used in a function that returns a value, so a failure is recorded here and
    // null returned; callers must check the result before they use it.
    EXPECT_TRUE(ctx) << ctx.error().Message();
    return ctx ? std::move(*ctx) : nullptr;
  }
  // Connects with identity (default: the shared client certificate).
  static Outcome ConnectAs(SSL_CTX* server, const testing::CertAndKey* identity = nullptr) {
    // The client context is new for each call, so no session carries over from one connection to
    // the next.
    auto client = identity ? testing::NewClientContextWith(SharedTestPki(), *identity)
                           : testing::NewClientContext(SharedTestPki());
    return HandshakeInMemory(server, client.get());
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
    // TLS 1.3 suites do not name a key exchange, so they would fail the ECDHE check below; they
    // are counted instead.
    if (SSL_CIPHER_get_kx_nid(c) == NID_kx_any) {
      ++tls13;
      continue;
    }
    EXPECT_EQ(SSL_CIPHER_get_kx_nid(c), NID_kx_ecdhe) << SSL_CIPHER_get_name(c);
    EXPECT_EQ(SSL_CIPHER_is_aead(c), 1) << SSL_CIPHER_get_name(c);
  }
  // The cipher stack belongs to ssl, so it must not be touched after this. The loop uses EXPECT,
  // not ASSERT, so that a mismatch still reaches this line.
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
  // The first two cases offer the same client suite, so the server's list alone decides. In the
  // last two the server keeps only P-384: a client limited to X25519 shares no group with it and
  // fails, one with P-384 connects.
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
      // Without this cap the client would also offer its TLS 1.3 suites, which the cipher list
      // does not govern, and the handshake could succeed whatever the TLS 1.2 list says.
      SSL_CTX_set_max_proto_version(client.get(), TLS1_2_VERSION);
      ASSERT_EQ(SSL_CTX_set_cipher_list(client.get(), c.client_ciphers), 1);
    }
    if (c.client_groups) {
      ASSERT_EQ(SSL_CTX_set1_groups_list(client.get(), c.client_groups), 1);
    }
    EXPECT_EQ(HandshakeInMemory(server.get(), client.get()).ok, c.ok);
  }

  // The last case left P-384 here.
  settings_.groups = "";
  settings_.ciphers = "NO-SUCH-CIPHER";
  auto bad = NewServerTlsContext(settings_);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Message().find("--tls-ciphers \"NO-SUCH-CIPHER\""), std::string::npos) << bad.error().Message();
  // Ciphers are applied before groups, so a bad cipher list left in place would hide the error
  // about the group.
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
    // Both bounds are pinned because the versions resume differently: TLS 1.2 within the handshake
    // by session id or ticket, TLS 1.3 by a ticket sent after it.
    SSL_CTX_set_min_proto_version(client.get(), version);
    SSL_CTX_set_max_proto_version(client.get(), version);
    SSL_CTX_set_session_cache_mode(client.get(), SSL_SESS_CACHE_CLIENT);

    Outcome first = HandshakeInMemory(ctx.get(), client.get());
    ASSERT_TRUE(first.ok) << first.alert;
    ASSERT_TRUE(first.session);
    EXPECT_EQ(SSL_SESSION_is_resumable(first.session.get()), 0);
    EXPECT_EQ(SSL_SESSION_has_ticket(first.session.get()), 0);

    Outcome elsewhere = HandshakeInMemory(issuing.get(), client.get());
    ASSERT_TRUE(elsewhere.ok);
    // If no ticket had been issued here, the TLS 1.3 client would have nothing to offer and the
    // loop below would prove nothing.
    if (version == TLS1_3_VERSION) {
      ASSERT_EQ(SSL_SESSION_has_ticket(elsewhere.session.get()), 1) << "the other server hands out a ticket to offer";
    }
    for (SSL_SESSION* offer : {first.session.get(), elsewhere.session.get()}) {
      Outcome again = HandshakeInMemory(ctx.get(), client.get(), "localhost", offer);
      EXPECT_TRUE(again.ok);
      EXPECT_FALSE(again.reused);
      EXPECT_EQ(again.alert, "");
    }
  }
}

TEST_F(TlsContextTest, AClientCertificateWithAnExtendedKeyUsageMustAllowClientAuth) {
  SslCtxPtr ctx = Context();
  ASSERT_TRUE(ctx);
  struct Case {
    const char* usage;
    bool ok;
  };
  // The check asks whether clientAuth is among the usages, not whether it stands alone, so
  // "serverAuth,clientAuth" passes while "serverAuth" is refused.
  for (const Case& c : {Case{"clientAuth", true}, Case{"", true}, Case{"serverAuth,clientAuth", true},
                        Case{"serverAuth", false}, Case{"codeSigning", false}}) {
    SCOPED_TRACE(c.usage);
    auto identity = testing::IssueCertificateWithUsage(SharedTestPki().ca, "usage-test", c.usage);
    Outcome out = ConnectAs(ctx.get(), &identity);
    EXPECT_EQ(out.ok, c.ok);
    if (!c.ok) {
      // The verify result is the server's own reason; the alert is what OpenSSL derives from it
      // for the client.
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
  // The capture starts before the context is made, so it also covers what opening the CRL logs.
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
  // The two clients swap places under the same context, which shows that the new list replaces the
  // old one and is not added to it.
  EXPECT_TRUE(ConnectAs(ctx.get(), &a).ok);
  EXPECT_FALSE(ConnectAs(ctx.get(), &b).ok);
  EXPECT_EQ(log.CountLevel("error"), 0) << log.Text();

  // Files that cannot be used: each logged once at error level, then every client refused.
  struct Case {
    const char* name;
    std::string text;  // empty: no file at all
    const char* error;
  };
  // With the issuer's name matching, only the signature can tell this CRL from a good one.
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
      // This relies on crl.pem being there, which the good file put back at the end of each case
      // ensures.
      ASSERT_EQ(unlink(dir_.File("crl.pem").c_str()), 0);
    } else {
      Replace("crl.pem", c.text);
    }
    Outcome out = ConnectAs(ctx.get(), &b);
    EXPECT_FALSE(out.ok);
    // No list names bob as revoked in this loop, so the refusal comes from the kUnusable verdict,
    // not from kRevoked.
    EXPECT_EQ(out.verify_result, X509_V_ERR_UNABLE_TO_GET_CRL);
    EXPECT_FALSE(ConnectAs(ctx.get()).ok);
    // Two handshakes were refused but one line is expected: the error is logged for the file, not
    // for each client.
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
  // Alice is on this list, yet she gets in: a list past its next update is not consulted at all
  // when the check is soft.
  EXPECT_TRUE(ConnectAs(ctx.get(), &a).ok);
  EXPECT_TRUE(ConnectAs(ctx.get()).ok);
  EXPECT_EQ(log.CountLevel("error"), 1) << log.Text();
  EXPECT_NE(log.Text().find("past its next update"), std::string::npos) << log.Text();
  // A usable file is followed again.
  Replace("crl.pem", testing::IssueCrl(pki.ca, {a.cert_pem}, 86400));
  // Soft applies only to an unusable file; a revocation in a usable one still refuses the client.
  EXPECT_FALSE(ConnectAs(ctx.get(), &a).ok);

  // Both paths name a file that does not exist. The CA is loaded before the CRL is opened, so
  // making the context fails there, and crl_soft, still set, has no say in it.
  settings_.crl_file = dir_.File("no-such-ca.pem");
  settings_.ca_file = dir_.File("no-such-ca.pem");
  EXPECT_FALSE(NewServerTlsContext(settings_));
}

}  // namespace
}  // namespace vexlo::server
