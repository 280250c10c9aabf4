// Test-only PKI: a CA, a server certificate for 127.0.0.1 / localhost and a client
// certificate, generated in-process, plus TLS contexts for loopback test servers and clients.
//
// Usage:
//   const auto& pki = vexlo::testing::SharedTestPki();          // made once per process
//   auto server_ctx = vexlo::testing::NewServerContext(pki);    // requires a client certificate
//   auto client_ctx = vexlo::testing::NewClientContext(pki);    // trusts the CA, presents the client cert
//
// Every key is an EC P-256 key. Certificates are valid from one hour ago for ten years.
// Nothing here touches the file system or the network.
#pragma once

#include <openssl/ssl.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/cryptoutil/openssl.h"

namespace vexlo::testing {

using cryptoutil::SslCtxPtr;

// A certificate and its private key, both PEM text ("-----BEGIN CERTIFICATE-----",
// "-----BEGIN PRIVATE KEY-----" in PKCS#8).
struct CertAndKey {
  std::string cert_pem;
  std::string key_pem;
};

struct TestPki {
  CertAndKey ca;      // self-signed, CN "Vexlo Test CA", CA:TRUE
  CertAndKey server;  // CN "localhost", SAN DNS:localhost, IP:127.0.0.1, serverAuth
  CertAndKey client;  // CN "vexlo-test-client", clientAuth
};

// Generates a fresh PKI. Aborts the test process (with a message on stderr) if OpenSSL fails.
TestPki GenerateTestPki();
// One PKI for the whole test process, generated on first use. Thread-safe.
const TestPki& SharedTestPki();

// Issues another certificate signed by pki's CA. dns_names and ips become the SAN entries;
// client selects clientAuth instead of serverAuth. Aborts on failure.
CertAndKey IssueCertificate(const TestPki& pki, std::string_view common_name, bool client,
                            const std::vector<std::string>& dns_names = {},
                            const std::vector<std::string>& ips = {});
// A certificate and key from a second, unrelated CA (for "unknown issuer" tests).
CertAndKey UntrustedServerCertificate();
// A new self-signed CA, unrelated to any other.
CertAndKey GenerateCa(std::string_view common_name);
// An intermediate CA (CA:TRUE) signed by issuer.
CertAndKey IssueIntermediateCa(const CertAndKey& issuer, std::string_view common_name);
// As IssueCertificate, signed by issuer (a root or an intermediate from above).
CertAndKey IssueCertificateBy(const CertAndKey& issuer, std::string_view common_name, bool client,
                              const std::vector<std::string>& dns_names = {}, const std::vector<std::string>& ips = {});

// A client certificate signed by issuer whose extended key usage is exactly
// extended_key_usage (OpenSSL's names, "clientAuth,serverAuth"); empty: no such extension.
CertAndKey IssueCertificateWithUsage(const CertAndKey& issuer, std::string_view common_name,
                                     std::string_view extended_key_usage);
// A CRL (PEM) signed by ca that revokes the certificates in revoked (PEM each), issued an
// hour ago, with its next update next_update_seconds from now (negative: already past).
std::string IssueCrl(const CertAndKey& ca, const std::vector<std::string>& revoked, long next_update_seconds);

// A server context with pki.server as its identity. When require_client_cert, the peer must
// present a certificate that chains to pki.ca (SSL_VERIFY_PEER | FAIL_IF_NO_PEER_CERT).
SslCtxPtr NewServerContext(const TestPki& pki, bool require_client_cert = true);
// A server context with the given identity (e.g. an untrusted one) and no client check. The
// certificates of chain_pem (PEM text, possibly empty) are sent after the server's own.
SslCtxPtr NewServerContextWith(const CertAndKey& identity, const std::string& chain_pem = "");
// A client context that trusts pki.ca only and, when with_client_cert, presents pki.client.
SslCtxPtr NewClientContext(const TestPki& pki, bool with_client_cert = true);

// A client context that trusts pki.ca only and presents identity.
SslCtxPtr NewClientContextWith(const TestPki& pki, const CertAndKey& identity);

// The client identity as a PKCS#12 archive protected by password (for profile tests).
std::vector<std::uint8_t> ClientPkcs12(const TestPki& pki, std::string_view password);

}  // namespace vexlo::testing
