// Stands in for an installer in the updater suite: it writes its command line (its own path and
// the switches it was given) into the file that VEXLO_TEST_INSTALL_MARKER names, so the suite
// can tell that the update's installer ran and how.
#include <windows.h>

#include <string>

int main() {
  wchar_t marker[MAX_PATH];
  DWORD length = GetEnvironmentVariableW(L"VEXLO_TEST_INSTALL_MARKER", marker, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return 2;
  std::wstring command = GetCommandLineW();
  // Written beside the mark and then renamed, so the mark appears whole or not at all.
  std::wstring partial = std::wstring(marker) + L".partial";
  HANDLE file = CreateFileW(partial.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 1;
  DWORD written = 0;
  bool ok = WriteFile(file, command.data(), static_cast<DWORD>(command.size() * sizeof(wchar_t)), &written, nullptr);
  CloseHandle(file);
  return ok && MoveFileExW(partial.c_str(), marker, MOVEFILE_REPLACE_EXISTING) ? 0 : 1;
}
