// The cipher suite table and the OpenSSL cipher list built from it.
#include "common/cryptoutil/cipher_suites.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <array>

namespace vexlo::cryptoutil {
namespace {

// Maps configured suite names to OpenSSL's names and installs them on an SSL_CTX.
// ResolveCipherSuites turns names into pointers into this constant table, and ApplyCipherSuites
// joins those entries into the colon-separated list OpenSSL parses. The pointers stay valid for
// the whole program because the table has static storage, so callers never free them. An empty
// name list selects the defaults, while an empty suite span is an error at the apply step.
constexpr std::array<CipherSuite, 19> kCipherSuites = {{
    {"TLS_RSA_WITH_RC4_128_SHA", 0x0005, "RC4-SHA"},
    {"TLS_RSA_WITH_3DES_EDE_CBC_SHA", 0x000A, "DES-CBC3-SHA"},
    {"TLS_RSA_WITH_AES_128_CBC_SHA", 0x002F, "AES128-SHA"},
    {"TLS_RSA_WITH_AES_256_CBC_SHA", 0x0035, "AES256-SHA"},
    {"TLS_RSA_WITH_AES_128_GCM_SHA256", 0x009C, "AES128-GCM-SHA256"},
    {"TLS_RSA_WITH_AES_256_GCM_SHA384", 0x009D, "AES256-GCM-SHA384"},
    {"TLS_ECDHE_ECDSA_WITH_RC4_128_SHA", 0xC007, "ECDHE-ECDSA-RC4-SHA"},
    {"TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA", 0xC009, "ECDHE-ECDSA-AES128-SHA"},
    {"TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA", 0xC00A, "ECDHE-ECDSA-AES256-SHA"},
    {"TLS_ECDHE_RSA_WITH_RC4_128_SHA", 0xC011, "ECDHE-RSA-RC4-SHA"},
    {"TLS_ECDHE_RSA_WITH_3DES_EDE_CBC_SHA", 0xC012, "ECDHE-RSA-DES-CBC3-SHA"},
    {"TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA", 0xC013, "ECDHE-RSA-AES128-SHA"},
    {"TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA", 0xC014, "ECDHE-RSA-AES256-SHA"},
    {"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", 0xC02F, "ECDHE-RSA-AES128-GCM-SHA256"},
    {"TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", 0xC02B, "ECDHE-ECDSA-AES128-GCM-SHA256"},
    {"TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384", 0xC030, "ECDHE-RSA-AES256-GCM-SHA384"},
    {"TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384", 0xC02C, "ECDHE-ECDSA-AES256-GCM-SHA384"},
    {"TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305", 0xCCA8, "ECDHE-RSA-CHACHA20-POLY1305"},
    {"TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305", 0xCCA9, "ECDHE-ECDSA-CHACHA20-POLY1305"},
}};

// The order here is the order in which the suites are offered. Each name must match a table entry
// exactly, because Defaults stores the lookup result unchecked and a null would be dereferenced
// when the cipher list is built.
constexpr std::array<std::string_view, 6> kDefaultNames = {
    "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384", "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384",
    "TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305",  "TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305",
    "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256",
};

const std::array<const CipherSuite*, 6>& Defaults() {
  // Looked up once, on first use; initialisation of a local static is thread-safe, and later calls
  // only read it.
  static const std::array<const CipherSuite*, 6> defaults = [] {
    std::array<const CipherSuite*, 6> out{};
    for (std::size_t i = 0; i < kDefaultNames.size(); ++i) out[i] = LookupCipherSuite(kDefaultNames[i]);
    return out;
  }();
  return defaults;
}

}  // namespace

std::span<const CipherSuite> CipherSuites() { return kCipherSuites; }

std::span<const CipherSuite* const> DefaultCipherSuites() { return Defaults(); }

const CipherSuite* LookupCipherSuite(std::string_view name) {
  for (const CipherSuite& suite : kCipherSuites) {
    if (suite.Name == name) return &suite;
  }
  return nullptr;
}

Result<std::vector<const CipherSuite*>> ResolveCipherSuites(const std::vector<std::string>& names) {
  std::vector<const CipherSuite*> suites;
  for (const std::string& name : names) {
    const CipherSuite* suite = LookupCipherSuite(name);
    // One unknown name fails the whole setting; the pointers gathered so far are simply dropped,
    // as the vector owns no suites.
    if (!suite) return Error::New("invalid cipher: " + name);
    suites.push_back(suite);
  }
  // Empty here only if names was empty, since an unknown name has already returned.
  if (suites.empty()) suites.assign(Defaults().begin(), Defaults().end());
  return suites;
}

std::string OpenSslCipherList(std::span<const CipherSuite* const> suites) {
  std::string list;
  for (const CipherSuite* suite : suites) {
    if (!list.empty()) list += ':';
    list += suite->OpenSslName;
  }
  return list;
}

Error ApplyCipherSuites(SSL_CTX* ctx, std::span<const CipherSuite* const> suites) {
  // OpenSSL skips names it does not provide and fails only when nothing in the list matched.
  std::string list = OpenSslCipherList(suites);
  ERR_clear_error();
  // An empty span skips OpenSSL and ends in the error below with "[]". Otherwise 1 means that
  // something matched: where RC4 is not built in, "RC4-SHA:AES128-SHA" succeeds with AES128-SHA
  // alone.
  if (!suites.empty() && SSL_CTX_set_cipher_list(ctx, list.c_str()) == 1) return Error();
  // Leaves no stale entry in this thread's queue for a later OpenSSL call to report as its own.
  ERR_clear_error();
  std::string names;
  for (const CipherSuite* suite : suites) {
    if (!names.empty()) names += ' ';
    names += suite->Name;
  }
  return Error::New("no configured cipher suite is available: [" + names + "]");
}

}  // namespace vexlo::cryptoutil
