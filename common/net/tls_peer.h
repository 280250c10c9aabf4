// What the peer of an established TLS connection presented: its certificate, as the server
// keeps it (DER), names it (the common name) and tells devices apart (the fingerprint). Of an
// SSL object that no other thread uses during the call.
#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vexlo::net {

// The peer's certificate (DER); empty without one.
std::vector<std::uint8_t> PeerCertificateOf(const SSL* ssl);
// Its subject's only CN entry as UTF-8; empty when there is no certificate, no CN, more than
// one, or one holding a NUL.
std::string PeerCommonNameOf(const SSL* ssl);
// The SHA-256 digest of its certificate in lower-case hex; empty without one.
std::string PeerFingerprintOf(const SSL* ssl);

}  // namespace vexlo::net
