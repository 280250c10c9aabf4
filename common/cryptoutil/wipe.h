// Wiping secrets (passwords, tokens, key material) from memory once they are no longer needed,
// in a way the compiler may not leave out.
#pragma once

#include <string>

#include <openssl/crypto.h>

namespace vexlo::cryptoutil {

// Overwrites the text with zeros and leaves it empty.
inline void Wipe(std::string& secret) {
  if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
  secret.clear();
}

}  // namespace vexlo::cryptoutil
