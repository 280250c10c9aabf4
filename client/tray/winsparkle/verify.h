// Checks that a downloaded installer is the one the feed announced and that it was signed with
// the update key built into the program. Portable (OpenSSL's Ed25519).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "client/tray/winsparkle/appcast.h"
#include "common/errors/error.h"

namespace vexlo::updater {

// True when signature (64 bytes) is the Ed25519 signature of data under the public key, a PEM
// "PUBLIC KEY" block. Errors: the key cannot be read, the signature has the wrong form, or it
// does not match.
Result<void> VerifyEd25519(std::string_view public_key_pem, std::span<const std::uint8_t> data,
                           std::span<const std::uint8_t> signature);

// The whole check of a download: its length against the enclosure's, then the enclosure's
// Base64 signature. Each error names its cause in words that a user can act on.
Result<void> VerifyInstaller(std::span<const std::uint8_t> data, const Enclosure& enclosure,
                             std::string_view public_key_pem);

}  // namespace vexlo::updater
