// The loading program's resources as the updater reads them.
#include "client/tray/winsparkle/host_windows.h"
#include "common/os/utf16.h"

#include <windows.h>

#include <algorithm>
#include <vector>

namespace vexlo::updater {
namespace {

// Reads the feed address, update key, version and product name from the resources of the running
// program. The two texts go through ResourceText, while the version and name come from the block
// that VersionBlock copies and leaves empty on failure. A missing address, key or version is an
// error for the caller, but a missing name only gets a general wording. Nothing is cached, so each
// call reads again.
Result<std::string> ResourceText(const wchar_t* name, const wchar_t* type, const char* what) {
  // A null name gives the program's executable, even when this code runs inside a DLL.
  HMODULE program = GetModuleHandleW(nullptr);
  HRSRC found = FindResourceW(program, name, type);
  HGLOBAL loaded = found ? LoadResource(program, found) : nullptr;
  const void* data = loaded ? LockResource(loaded) : nullptr;
  if (!data) return Error::New(std::string("the program has no ") + what);
  // The resource has no closing zero, so its length must come from SizeofResource.
  std::string text(static_cast<const char*>(data), SizeofResource(program, found));
  while (!text.empty() && (text.back() == '\0' || text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  if (text.empty()) return Error::New(std::string("the program's ") + what + " is empty");
  return text;
}

// The program's version block, copied out of its resources.
std::vector<char> VersionBlock() {
  wchar_t path[MAX_PATH];
  DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  // A path that does not fit is cut and reported with the buffer's full size, so MAX_PATH counts
  // as failure.
  if (length == 0 || length >= MAX_PATH) return {};
  DWORD ignored = 0;
  DWORD size = GetFileVersionInfoSizeW(path, &ignored);
  if (size == 0) return {};
  std::vector<char> block(size);
  if (!GetFileVersionInfoW(path, 0, size, block.data())) return {};
  return block;
}

}  // namespace

Result<std::string> HostFeedUrl() {
#ifdef VEXLO_UPDATER_TEST_BUILD
  // The test build can be pointed at another feed, to show a feed that cannot be reached.
  wchar_t url[2048];
  DWORD length = GetEnvironmentVariableW(L"VEXLO_TEST_FEED_URL", url, 2048);
  // The length is 0 when the variable is unset and the needed size when it does not fit; both fall
  // through to the resource.
  if (length > 0 && length < 2048) return os::WideToUtf8(url);
#endif
  return ResourceText(L"FEEDURL", L"APPCAST", "update feed address");
}

Result<std::string> HostUpdateKey() { return ResourceText(L"UPDATEKEY", MAKEINTRESOURCEW(10), "update key"); }

Result<std::string> HostVersion() {
  std::vector<char> block = VersionBlock();
  VS_FIXEDFILEINFO* info = nullptr;
  UINT size = 0;
  if (block.empty() || !VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&info), &size) ||
      size < sizeof(VS_FIXEDFILEINFO)) {
    return Error::New("the program has no version");
  }
  return std::to_string(HIWORD(info->dwProductVersionMS)) + "." + std::to_string(LOWORD(info->dwProductVersionMS)) +
         "." + std::to_string(HIWORD(info->dwProductVersionLS)) + "." + std::to_string(LOWORD(info->dwProductVersionLS));
}

std::string HostProductName() {
  std::vector<char> block = VersionBlock();
  wchar_t* name = nullptr;
  UINT size = 0;
  // The size counts the closing zero, so a name must have more than 1 unit to be non-empty.
  if (!block.empty() &&
      VerQueryValueW(block.data(), L"\\StringFileInfo\\040904B0\\ProductName", reinterpret_cast<void**>(&name), &size) &&
      size > 1) {
    return os::WideToUtf8(name);
  }
  return "the program";
}

std::string ShortVersion(const std::string& version) {
  if (version.size() > 2 && version.compare(version.size() - 2, 2, ".0") == 0 &&
      std::count(version.begin(), version.end(), '.') == 3) {
    return version.substr(0, version.size() - 2);
  }
  return version;
}

}  // namespace vexlo::updater
