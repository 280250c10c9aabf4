// What the updater reads from the program that loaded it: the feed address, the update key and
// the program's name and version, all from the program's resources. Windows only.
#pragma once

#include <string>

#include "common/errors/error.h"

namespace vexlo::updater {

// The "FEEDURL" resource of type "APPCAST" (text without a closing zero).
Result<std::string> HostFeedUrl();
// The "UPDATEKEY" resource (RCDATA): the Ed25519 public key as a PEM "PUBLIC KEY" block.
Result<std::string> HostUpdateKey();
// The program's product version from its version block, "major.minor.patch.build".
Result<std::string> HostVersion();
// The program's product name from its version block, or "the program".
std::string HostProductName();

// A version for people: "1.0.1.0" shows as "1.0.1".
std::string ShortVersion(const std::string& version);

}  // namespace vexlo::updater
