// WinCryptor forwards to the module-level operations of the build's platform.
#include "common/crypt/crypt.h"

namespace vexlo::crypt {

Result<Bytes> WinCryptor::Decrypt(std::span<const std::uint8_t> data, std::span<const std::uint8_t>) {
  return crypt::Decrypt(data);
}

Result<Bytes> WinCryptor::Encrypt(std::span<const std::uint8_t> data, std::span<const std::uint8_t>) {
  return crypt::Encrypt(data);
}

}  // namespace vexlo::crypt
