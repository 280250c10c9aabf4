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

// The check of a feed before anything in it is read: signature_text is the Base64 Ed25519
// signature of the feed's exact bytes (white space around it ignored), as the release tools
// write it beside the feed. The versions, addresses and lengths of an unsigned feed are never
// trusted: whoever could change them could offer an old signed installer as a new one.
Result<void> VerifyFeed(std::string_view feed, std::string_view signature_text, std::string_view public_key_pem);

}  // namespace vexlo::updater
