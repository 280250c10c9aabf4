// The credential UI of the test builds of the program.
#include "tests/wine/fake_credential_ui.h"

#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "client/tray/tray_app.h"
#include "common/log/log.h"
#include "common/os/utf16.h"

namespace vexlo::tray::testing {
namespace {

// This stand-in's own packing: the user name and the password, each zero-terminated UTF-16.
CredentialUiAnswer Packed(const std::string& username, const std::string& password) {
  std::wstring units = os::Utf8ToWide(username) + L'\0' + os::Utf8ToWide(password) + L'\0';
  CredentialUiAnswer answer;
  answer.packed.resize(units.size() * sizeof(wchar_t));
  std::memcpy(answer.packed.data(), units.data(), answer.packed.size());
  return answer;
}

// Fills field with value and its zero, as the credential UI does; false when it does not fit.
bool Fill(std::span<wchar_t> field, const std::wstring& value) {
  // The terminating zero needs a unit too, so a three-character value takes a field of at least
  // four.
  if (value.size() + 1 > field.size()) return false;
  std::copy(value.begin(), value.end(), field.begin());
  field[value.size()] = L'\0';
  return true;
}

// Reverses Packed: the text up to the first zero is the user name, and the text after it, up to
// the next zero, the password.
CredentialUnpackResult Unpack(std::span<const std::uint8_t> packed, std::span<wchar_t> username,
                              std::span<wchar_t> domain, std::span<wchar_t> password) {
  std::wstring units(packed.size() / sizeof(wchar_t), L'\0');
  std::memcpy(units.data(), packed.data(), units.size() * sizeof(wchar_t));
  std::size_t zero = units.find(L'\0');
  if (zero == std::wstring::npos) return {FALSE, ERROR_INVALID_PARAMETER};
  std::wstring secret = units.substr(zero + 1);
  // Drops the password's own zero, which substr kept: "bc" arrives as three units and is cut to
  // two.
  secret.resize(wcsnlen(secret.c_str(), secret.size()));
  // Stops at the first field that is too small; fields before it stay filled. The domain is set to
  // an empty string.
  bool filled = Fill(username, units.substr(0, zero)) && Fill(domain, L"") && Fill(password, secret);
  // Wiped before either result is returned; unlike a plain memset, SecureZeroMemory is not
  // optimised away.
  SecureZeroMemory(secret.data(), secret.size() * sizeof(wchar_t));
  SecureZeroMemory(units.data(), units.size() * sizeof(wchar_t));
  return filled ? CredentialUnpackResult{TRUE, 0} : CredentialUnpackResult{FALSE, ERROR_INSUFFICIENT_BUFFER};
}

}  // namespace

void InstallFakeCredentialUi() {
  const char* value = std::getenv("VEXLO_TEST_CREDENTIAL_ANSWER");
  if (value == nullptr || *value == '\0') return;
  CredentialUiCalls calls;
  // The lambda owns a copy of the answer, because it runs after this function has returned.
  calls.prompt = [answer = std::string(value)](const std::string& caption, const std::string& message) {
    log::Info("fake credential prompt: caption=" + caption + ", message=" + message);
    if (answer.rfind("ok:", 0) == 0) {
      std::string values = answer.substr(3);
      // Only the first colon separates, so "ok:ann:a:b" gives user "ann" and password "a:b";
      // without one, the password is empty.
      std::size_t colon = values.find(':');
      return Packed(values.substr(0, colon), colon == std::string::npos ? "" : values.substr(colon + 1));
    }
    // Reached by any answer lacking the "ok:" prefix, not just "cancel".
    return CredentialUiAnswer{ERROR_CANCELLED, 0, {}};
  };
  calls.unpack = Unpack;
  SetCredentialUiForTesting(std::move(calls));
}

}  // namespace vexlo::tray::testing
