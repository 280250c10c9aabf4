// The TLS cipher suites the client may offer: their names, code points and OpenSSL names.
//
// The names are those accepted by the setting "vpn.tls.cipher_suites". Each stands for the
// IANA TLS cipher suite of the same name (the two ChaCha20-Poly1305 names are written without
// the registry's "_SHA256" ending). The table and the default list are constant.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/types.h>

#include "common/errors/error.h"

namespace vexlo::cryptoutil {

struct CipherSuite {
  std::string_view Name;        // "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256"
  std::uint16_t Id;             // the IANA code point, 0xC02F
  std::string_view OpenSslName; // the TLS 1.2 name OpenSSL uses, "ECDHE-RSA-AES128-GCM-SHA256"
};

// The 19 known suites, in table order.
std::span<const CipherSuite> CipherSuites();
// The six suites offered when the setting names none, in the order they are offered.
std::span<const CipherSuite* const> DefaultCipherSuites();

// The suite with exactly this name (case-sensitive), or null.
const CipherSuite* LookupCipherSuite(std::string_view name);

// The suites for the setting's names, in the setting's order, duplicates kept; the defaults
// when names is empty. Fails with "invalid cipher: <name>" at the first unknown name.
Result<std::vector<const CipherSuite*>> ResolveCipherSuites(const std::vector<std::string>& names);

// The OpenSSL cipher list for suites: their OpenSSL names joined by ":" in the given order,
// duplicates kept. OpenSSL itself keeps only the first occurrence of a repeated name, so a
// duplicate does not appear twice in the ClientHello.
std::string OpenSslCipherList(std::span<const CipherSuite* const> suites);

// Makes ctx offer suites (for TLS 1.2; TLS 1.3 suites are configured separately by OpenSSL).
// Suites this OpenSSL build does not provide (RC4 and 3DES in OpenSSL 3) are left out; when
// none of the suites is available the call fails with "no configured cipher suite is
// available: [names]" rather than falling back to OpenSSL's defaults.
Error ApplyCipherSuites(SSL_CTX* ctx, std::span<const CipherSuite* const> suites);

}  // namespace vexlo::cryptoutil
