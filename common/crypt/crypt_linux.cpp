// Data protection is a Windows service; the headless client never stores protected data.
#include "common/crypt/crypt.h"

namespace vexlo::crypt {
namespace {

Error Unavailable() {
  static const Error kUnavailable = Error::New("data protection is not available on this platform");
  return kUnavailable;
}

}  // namespace

Result<Bytes> Encrypt(std::span<const std::uint8_t>) { return Unavailable(); }
Result<Bytes> Decrypt(std::span<const std::uint8_t>) { return Unavailable(); }

}  // namespace vexlo::crypt
