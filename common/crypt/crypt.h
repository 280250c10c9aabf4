// Data protection: encrypts bytes with the signed-in user's key (DPAPI on Windows).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/errors/error.h"

namespace vexlo::crypt {

using Bytes = std::vector<std::uint8_t>;

// An operating-system failure: the platform's error code and its system message text.
// The message is the system text alone, without the code or any prefix.
class PlatformError final : public ErrorBody {
 public:
  PlatformError(std::uint32_t code, std::string text) : Code(code), Text(std::move(text)) {}
  std::string Message() const override { return Text; }

  std::uint32_t Code;
  std::string Text;
};

// Protects data for the current user. Stateless; any thread may call either operation.
// The second argument of both operations is accepted for the interface and ignored: callers
// pass it empty.
class Cryptor {
 public:
  virtual ~Cryptor() = default;
  virtual Result<Bytes> Decrypt(std::span<const std::uint8_t> data, std::span<const std::uint8_t> unused) = 0;
  virtual Result<Bytes> Encrypt(std::span<const std::uint8_t> data, std::span<const std::uint8_t> unused) = 0;
};

// The Windows cryptor: the data is bound to the current user (not to the machine) and the
// platform is never allowed to show a prompt. Other platforms answer every call with an error.
class WinCryptor final : public Cryptor {
 public:
  Result<Bytes> Decrypt(std::span<const std::uint8_t> data, std::span<const std::uint8_t> unused) override;
  Result<Bytes> Encrypt(std::span<const std::uint8_t> data, std::span<const std::uint8_t> unused) override;
};

// Module-level operations. The input is never changed; a failure carries the platform's code
// and message (a blob of another user, bytes that are no protected blob) and is not logged.
Result<Bytes> Encrypt(std::span<const std::uint8_t> data);
Result<Bytes> Decrypt(std::span<const std::uint8_t> data);

}  // namespace vexlo::crypt
