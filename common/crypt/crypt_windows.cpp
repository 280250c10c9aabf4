// DPAPI: CryptProtectData / CryptUnprotectData bound to the current user, never prompting.
#include <windows.h>
#include <dpapi.h>

#include <memory>

#include "common/crypt/crypt.h"
#include "common/os/system_error.h"

namespace vexlo::crypt {
namespace {

using DataFunction = BOOL(WINAPI*)(DATA_BLOB*, LPCWSTR*, DATA_BLOB*, PVOID, CRYPTPROTECT_PROMPTSTRUCT*, DWORD,
                                   DATA_BLOB*);

// Drops the description argument so that both wrappers fit DataFunction and Transform can call
// either one.
BOOL WINAPI Protect(DATA_BLOB* in, LPCWSTR*, DATA_BLOB* entropy, PVOID reserved, CRYPTPROTECT_PROMPTSTRUCT* prompt,
                    DWORD flags, DATA_BLOB* out) {
  return CryptProtectData(in, nullptr, entropy, reserved, prompt, flags, out);
}

BOOL WINAPI Unprotect(DATA_BLOB* in, LPCWSTR* description, DATA_BLOB* entropy, PVOID reserved,
                      CRYPTPROTECT_PROMPTSTRUCT* prompt, DWORD flags, DATA_BLOB* out) {
  return CryptUnprotectData(in, const_cast<LPWSTR*>(description), entropy, reserved, prompt, flags, out);
}

// A copy of the blob's bytes.
Bytes ToByteArray(const DATA_BLOB& blob) {
  if (blob.cbData == 0 || !blob.pbData) return {};
  return Bytes(blob.pbData, blob.pbData + blob.cbData);
}

Result<Bytes> Transform(DataFunction function, std::span<const std::uint8_t> data) {
  DATA_BLOB in{};
  in.cbData = static_cast<DWORD>(data.size());
  // DATA_BLOB takes a non-const pointer; neither function writes to its input.
  in.pbData = data.empty() ? nullptr : const_cast<BYTE*>(data.data());
  DATA_BLOB out{};
  if (!function(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
    DWORD code = GetLastError();
    return Error(std::make_shared<PlatformError>(code, os::ErrorText(code)));
  }
  Bytes result = ToByteArray(out);
  if (out.pbData) {
    SecureZeroMemory(out.pbData, out.cbData);  // the plain text of a Decrypt must not linger
    LocalFree(out.pbData);
  }
  return result;
}

}  // namespace

Result<Bytes> Encrypt(std::span<const std::uint8_t> data) { return Transform(Protect, data); }
Result<Bytes> Decrypt(std::span<const std::uint8_t> data) { return Transform(Unprotect, data); }

}  // namespace vexlo::crypt
