// DPAPI: CryptProtectData / CryptUnprotectData bound to the current user, never prompting.
#include <windows.h>
#include <dpapi.h>

#include <memory>

#include "common/crypt/crypt.h"

namespace vexlo::crypt {
namespace {

// Wraps a byte span in a DATA_BLOB, runs it through one of two DPAPI calls and returns the output
// as an owned vector. Encrypt and Decrypt differ only in the function pointer they give Transform,
// which holds the shared work: the flags, error capture, copying, wiping and freeing. A failed
// call becomes a PlatformError whose text SystemMessage supplies as UTF-8, without trailing line
// ends or spaces.
std::string SystemMessage(DWORD code) {
  wchar_t* buffer = nullptr;
  DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
      MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (length > 0 && buffer) {
    // This call has no output buffer and only measures the UTF-8 size; the explicit length keeps a
    // terminator out of the count.
    int size = WideCharToMultiByte(CP_UTF8, 0, buffer, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
    text.resize(static_cast<std::size_t>(size > 0 ? size : 0));
    WideCharToMultiByte(CP_UTF8, 0, buffer, static_cast<int>(length), text.data(), size, nullptr, nullptr);
  }
  if (buffer) LocalFree(buffer);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  // Keeps the text non-empty when the system has no message: code 5 would then read "winapi error
  // #5".
  if (text.empty()) text = "winapi error #" + std::to_string(code);
  return text;
}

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
    // Read at once, because the Windows calls inside SystemMessage can overwrite the thread's last
    // error.
    DWORD code = GetLastError();
    return Error(std::make_shared<PlatformError>(code, SystemMessage(code)));
  }
  // The copy must precede the wipe and LocalFree below: out.pbData is memory DPAPI allocated for
  // the caller to release.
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
