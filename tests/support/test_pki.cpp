// In-process generation of the test PKI with the OpenSSL API.
#include "tests/support/test_pki.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <atomic>

namespace vexlo::testing {
namespace {

// Ends the test program at a failed OpenSSL call, after printing the OpenSSL error queue, so the
// helpers can return plain values without an error path. No destructors run on the way out.
[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "test PKI: %s failed\n", what);
  ERR_print_errors_fp(stderr);
  std::abort();
}

// The free function is a template argument, so the deleter holds no state and each OpenSSL type
// gets its matching function at compile time.
template <typename T, void (*F)(T*)>
struct Free {
  void operator()(T* p) const { F(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Free<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Free<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Free<BIO, BIO_free_all>>;

KeyPtr NewKey() {
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) Die("EVP_EC_gen");
  return key;
}

// The text belongs to the memory BIO and has no terminating zero, so it is copied by length before
// the BIO goes.
std::string ToPem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) Die("PEM_write_bio_X509");
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

// The null cipher writes the key unencrypted, which lets KeyFromPem read it back without a
// password.
std::string ToPem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    Die("PEM_write_bio_PrivateKey");
  }
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

// The BIO refers to the bytes of pem without copying them, so pem must outlive it. Only the first
// certificate in the text is read; text without one ends in Die.
CertPtr CertFromPem(const std::string& pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  CertPtr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!cert) Die("PEM_read_bio_X509");
  return cert;
}

KeyPtr KeyFromPem(const std::string& pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  KeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key) Die("PEM_read_bio_PrivateKey");
  return key;
}

// The value uses the syntax of OpenSSL configuration files, such as "critical,CA:TRUE". The
// context supplies what a value refers to: "hash" digests the key of cert, and "keyid" copies the
// identifier of issuer. So the public key must be set before, and the signature, which covers the
// extensions, must come after.
void AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) Die("X509V3_EXT_conf_nid");
  // Position -1 appends. The certificate stores a copy, so ext still has to be freed here.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Makes an unsigned certificate for key with the given subject CN, issued by issuer (self-issued
// when issuer is null).
CertPtr MakeCert(EVP_PKEY* key, std::string_view cn, X509* issuer) {
  // Shared by all certificates of the process, whoever issues them, and atomic so that parallel
  // callers get different numbers. IssueCrl revokes by serial number, so a repeated number under
  // one CA would revoke both certificates.
  static std::atomic<long> serial{1};
  CertPtr cert(X509_new());
  if (!cert) Die("X509_new");
  // The field counts from zero: 2 means X.509 version 3, which extensions require.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
  // Starts an hour ago, so that a peer whose clock is slightly behind accepts the certificate too.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 10L * 365 * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  // Points into the certificate: entries added here change its subject directly, and the name must
  // not be freed.
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Vexlo Test"), -1, -1, 0);
  // A string_view need not end in a zero byte, but the length -1 below makes OpenSSL look for one.
  std::string cn_text(cn);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn_text.c_str()), -1, -1,
                             0);
  // Must follow the subject entries, because the name is copied: a self-issued certificate would
  // otherwise get an incomplete issuer.
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  return cert;
}

// The last step for a certificate, since later changes would not be covered by the signature. The
// key is the issuer's, not that of the certificate unless it signs itself. Success returns the
// signature's size, hence the test against 0.
void Sign(X509* cert, EVP_PKEY* key) {
  if (X509_sign(cert, key, EVP_sha256()) == 0) Die("X509_sign");
}

CertAndKey MakeCa(std::string_view cn) {
  KeyPtr key = NewKey();
  CertPtr cert = MakeCert(key.get(), cn, nullptr);
  AddExtension(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  AddExtension(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  // Certificates issued under this CA copy this identifier; "keyid:always" fails when the issuer
  // has none.
  AddExtension(cert.get(), cert.get(), NID_subject_key_identifier, "hash");
  Sign(cert.get(), key.get());
  return {ToPem(cert.get()), ToPem(key.get())};
}

// Carries a fresh key but is signed with the issuer's. The result holds the new certificate alone,
// so a peer that trusts just the root must be sent this one as well, for instance through
// NewServerContextWith.
CertAndKey IssueCa(const CertAndKey& issuer, std::string_view cn) {
  CertPtr issuer_cert = CertFromPem(issuer.cert_pem);
  KeyPtr issuer_key = KeyFromPem(issuer.key_pem);
  KeyPtr key = NewKey();
  CertPtr cert = MakeCert(key.get(), cn, issuer_cert.get());
  AddExtension(cert.get(), issuer_cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  AddExtension(cert.get(), issuer_cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  AddExtension(cert.get(), cert.get(), NID_subject_key_identifier, "hash");
  AddExtension(cert.get(), issuer_cert.get(), NID_authority_key_identifier, "keyid:always");
  Sign(cert.get(), issuer_key.get());
  return {ToPem(cert.get()), ToPem(key.get())};
}

// usage: the extended key usage; empty: none.
CertAndKey IssueWithUsage(const CertAndKey& ca, std::string_view cn, std::string_view usage,
                          const std::vector<std::string>& dns_names, const std::vector<std::string>& ips) {
  CertPtr ca_cert = CertFromPem(ca.cert_pem);
  KeyPtr ca_key = KeyFromPem(ca.key_pem);
  KeyPtr key = NewKey();
  CertPtr cert = MakeCert(key.get(), cn, ca_cert.get());
  AddExtension(cert.get(), ca_cert.get(), NID_basic_constraints, "critical,CA:FALSE");
  AddExtension(cert.get(), ca_cert.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment");
  if (!usage.empty()) AddExtension(cert.get(), ca_cert.get(), NID_ext_key_usage, std::string(usage));
  AddExtension(cert.get(), ca_cert.get(), NID_authority_key_identifier, "keyid:always");
  std::string san;
  for (const auto& d : dns_names) san += (san.empty() ? "DNS:" : ",DNS:") + d;
  for (const auto& ip : ips) san += (san.empty() ? "IP:" : ",IP:") + ip;
  if (!san.empty()) AddExtension(cert.get(), ca_cert.get(), NID_subject_alt_name, san);
  Sign(cert.get(), ca_key.get());
  return {ToPem(cert.get()), ToPem(key.get())};
}

CertAndKey Issue(const CertAndKey& ca, std::string_view cn, bool client, const std::vector<std::string>& dns_names,
                 const std::vector<std::string>& ips) {
  // Each certificate gets one role only, so OpenSSL's usual purpose check refuses a client
  // certificate presented by a server, and the reverse.
  return IssueWithUsage(ca, cn, client ? "clientAuth" : "serverAuth", dns_names, ips);
}

// The context takes its own references, so the local certificate and key may go at the end.
void UseIdentity(SSL_CTX* ctx, const CertAndKey& identity) {
  CertPtr cert = CertFromPem(identity.cert_pem);
  KeyPtr key = KeyFromPem(identity.key_pem);
  if (SSL_CTX_use_certificate(ctx, cert.get()) != 1) Die("SSL_CTX_use_certificate");
  if (SSL_CTX_use_PrivateKey(ctx, key.get()) != 1) Die("SSL_CTX_use_PrivateKey");
  if (SSL_CTX_check_private_key(ctx) != 1) Die("SSL_CTX_check_private_key");
}

// Adding the CA does not turn verification on; the callers do that with SSL_CTX_set_verify.
void TrustCa(SSL_CTX* ctx, const std::string& ca_pem) {
  CertPtr ca = CertFromPem(ca_pem);
  if (X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), ca.get()) != 1) Die("X509_STORE_add_cert");
}

SslCtxPtr NewContext(const SSL_METHOD* method) {
  SslCtxPtr ctx(SSL_CTX_new(method));
  if (!ctx) Die("SSL_CTX_new");
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  return ctx;
}

}  // namespace

TestPki GenerateTestPki() {
  TestPki pki;
  pki.ca = MakeCa("Vexlo Test CA");
  pki.server = Issue(pki.ca, "localhost", false, {"localhost"}, {"127.0.0.1"});
  pki.client = Issue(pki.ca, "vexlo-test-client", true, {}, {});
  return pki;
}

// Made on first use and then kept for the whole process, which saves repeated key generation.
// Parallel first calls wait for a single initialization.
const TestPki& SharedTestPki() {
  static const TestPki pki = GenerateTestPki();
  return pki;
}

CertAndKey IssueCertificate(const TestPki& pki, std::string_view common_name, bool client,
                            const std::vector<std::string>& dns_names, const std::vector<std::string>& ips) {
  return Issue(pki.ca, common_name, client, dns_names, ips);
}

CertAndKey GenerateCa(std::string_view common_name) { return MakeCa(common_name); }

CertAndKey IssueIntermediateCa(const CertAndKey& issuer, std::string_view common_name) {
  return IssueCa(issuer, common_name);
}

CertAndKey IssueCertificateBy(const CertAndKey& issuer, std::string_view common_name, bool client,
                              const std::vector<std::string>& dns_names, const std::vector<std::string>& ips) {
  return Issue(issuer, common_name, client, dns_names, ips);
}

// Has the same names and address as the server certificate of GenerateTestPki, so the issuer is
// what a client can object to. The other CA is dropped on return, so a caller cannot add it to a
// trust store.
CertAndKey UntrustedServerCertificate() {
  CertAndKey other_ca = MakeCa("Untrusted Test CA");
  return Issue(other_ca, "localhost", false, {"localhost"}, {"127.0.0.1"});
}

SslCtxPtr NewServerContext(const TestPki& pki, bool require_client_cert) {
  SslCtxPtr ctx = NewContext(TLS_server_method());
  UseIdentity(ctx.get(), pki.server);
  if (require_client_cert) {
    TrustCa(ctx.get(), pki.ca.cert_pem);
    // SSL_VERIFY_PEER alone would ask for a certificate but still accept a client that sends none.
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  }
  return ctx;
}

SslCtxPtr NewServerContextWith(const CertAndKey& identity, const std::string& chain_pem) {
  SslCtxPtr ctx = NewContext(TLS_server_method());
  UseIdentity(ctx.get(), identity);
  BioPtr bio(BIO_new_mem_buf(chain_pem.data(), static_cast<int>(chain_pem.size())));
  while (X509* extra = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    // The context takes its own reference, so extra is freed in each round. An empty chain_pem
    // adds nothing.
    if (SSL_CTX_add1_chain_cert(ctx.get(), extra) != 1) Die("SSL_CTX_add1_chain_cert");
    X509_free(extra);
  }
  // The last read leaves an error in the thread's queue, which a later SSL_get_error could mistake
  // for a failure of its own connection.
  ERR_clear_error();  // the end of the text
  return ctx;
}

SslCtxPtr NewClientContext(const TestPki& pki, bool with_client_cert) {
  SslCtxPtr ctx = NewContext(TLS_client_method());
  TrustCa(ctx.get(), pki.ca.cert_pem);
  // Checks the chain up to the test CA but not the host name, which has to be set on the
  // connection.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  if (with_client_cert) UseIdentity(ctx.get(), pki.client);
  return ctx;
}

SslCtxPtr NewClientContextWith(const TestPki& pki, const CertAndKey& identity) {
  // Starts without pki.client, so identity is the only certificate the client can present.
  SslCtxPtr ctx = NewClientContext(pki, false);
  UseIdentity(ctx.get(), identity);
  return ctx;
}

std::vector<std::uint8_t> ClientPkcs12(const TestPki& pki, std::string_view password) {
  CertPtr cert = CertFromPem(pki.client.cert_pem);
  KeyPtr key = KeyFromPem(pki.client.key_pem);
  CertPtr ca = CertFromPem(pki.ca.cert_pem);
  STACK_OF(X509)* chain = sk_X509_new_null();
  // The stack holds a bare pointer and ca keeps ownership. Hence sk_X509_free below, which frees
  // the stack without its elements; freeing those too would release ca twice.
  sk_X509_push(chain, ca.get());
  std::string pass(password);
  // The zeros select OpenSSL's default algorithms and iteration counts.
  PKCS12* p12 = PKCS12_create(pass.c_str(), "vexlo-test-client", key.get(), cert.get(), chain, 0, 0, 0, 0, 0);
  sk_X509_free(chain);
  if (!p12) Die("PKCS12_create");
  unsigned char* der = nullptr;
  // With der null OpenSSL allocates the buffer itself, so it has to be released with OPENSSL_free
  // after the copy.
  int size = i2d_PKCS12(p12, &der);
  PKCS12_free(p12);
  if (size <= 0) Die("i2d_PKCS12");
  std::vector<std::uint8_t> out(der, der + size);
  OPENSSL_free(der);
  return out;
}

CertAndKey IssueCertificateWithUsage(const CertAndKey& issuer, std::string_view common_name,
                                     std::string_view extended_key_usage) {
  return IssueWithUsage(issuer, common_name, extended_key_usage, {}, {});
}

// A negative next_update_seconds makes a list that is already out of date: -60 gives one issued an
// hour ago whose next update was due a minute ago.
std::string IssueCrl(const CertAndKey& ca, const std::vector<std::string>& revoked, long next_update_seconds) {
  CertPtr ca_cert = CertFromPem(ca.cert_pem);
  KeyPtr ca_key = KeyFromPem(ca.key_pem);
  std::unique_ptr<X509_CRL, Free<X509_CRL, X509_CRL_free>> crl(X509_CRL_new());
  if (!crl || X509_CRL_set_version(crl.get(), 1) != 1 ||
      X509_CRL_set_issuer_name(crl.get(), X509_get_subject_name(ca_cert.get())) != 1) {
    Die("X509_CRL_new");
  }
  using TimePtr = std::unique_ptr<ASN1_TIME, Free<ASN1_TIME, ASN1_TIME_free>>;
  TimePtr last(X509_gmtime_adj(nullptr, -3600));
  TimePtr next(X509_gmtime_adj(nullptr, next_update_seconds));
  if (!last || !next || X509_CRL_set1_lastUpdate(crl.get(), last.get()) != 1 ||
      X509_CRL_set1_nextUpdate(crl.get(), next.get()) != 1) {
    Die("X509_CRL_set1_lastUpdate");
  }
  for (const std::string& pem : revoked) {
    // Only the serial number is taken from the certificate, and its issuer is not compared with
    // ca.
    CertPtr cert = CertFromPem(pem);
    X509_REVOKED* entry = X509_REVOKED_new();
    // X509_CRL_add0_revoked hands entry to the list, so it is not freed here. The date is copied,
    // which lets last serve all entries.
    if (!entry || X509_REVOKED_set_serialNumber(entry, X509_get_serialNumber(cert.get())) != 1 ||
        X509_REVOKED_set_revocationDate(entry, last.get()) != 1 || X509_CRL_add0_revoked(crl.get(), entry) != 1) {
      Die("X509_CRL_add0_revoked");
    }
  }
  // Sorting by serial number changes the signed content, so it has to come before the signature.
  if (X509_CRL_sort(crl.get()) != 1 || X509_CRL_sign(crl.get(), ca_key.get(), EVP_sha256()) == 0) Die("X509_CRL_sign");
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509_CRL(bio.get(), crl.get()) != 1) Die("PEM_write_bio_X509_CRL");
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace vexlo::testing
